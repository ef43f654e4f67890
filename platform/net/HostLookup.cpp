/*
 * Resolves a name on a detached thread while the caller waits on a condition variable. The caller
 * copies the current resolver under one mutex, then shares a Pending with the thread, which fills
 * it under a second mutex and signals. Failure, timeout and a thread that cannot start all give
 * the same nullopt.
 */
#include "platform/net/HostLookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

std::mutex gResolverMutex;
std::optional<HostResolver> gResolver;

std::optional<uint32_t> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<uint32_t> address;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(found);
  return address;
}

// Shared between the waiting caller and the helper thread, which may outlive the wait.
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<uint32_t> address;
};

}  // namespace

void setHostResolverForTesting(std::optional<HostResolver> resolver) {
  std::lock_guard guard(gResolverMutex);
  gResolver = std::move(resolver);
}

std::optional<uint32_t> lookupIPv4(const std::string& host, std::chrono::milliseconds limit) {
  if (host.empty()) return std::nullopt;
  HostResolver resolver;
  {
    std::lock_guard guard(gResolverMutex);
    resolver = gResolver ? *gResolver : HostResolver(systemLookup);
  }
  auto pending = std::make_shared<Pending>();
  try {
    // Captures are by value, since after a timeout the caller's `host` may be gone while the
    // resolver still runs.
    std::thread([pending, resolver = std::move(resolver), host] {
      auto address = resolver(host);
      std::lock_guard guard(pending->mutex);
      pending->address = address;
      pending->finished = true;
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to run it on: counts as a failed lookup
  }
  std::unique_lock lock(pending->mutex);
  // The predicate catches an answer that arrived before the wait began, and keeps a spurious
  // wakeup from ending it early.
  if (!pending->done.wait_for(lock, limit, [&] { return pending->finished; })) return std::nullopt;
  return pending->address;
}

}  // namespace platform
