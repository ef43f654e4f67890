// A test-only library put in front of the C library (LD_PRELOAD) to make every name lookup very
// slow, as when a resolver's first query goes unanswered: getaddrinfo (and the older gethostbyname
// calls) of a host that is not an address sleeps KUILE_SLOW_LOOKUP_SECONDS (300 by default; 0 fails
// at once) and then fails as a lookup that could not reach its server does. It never asks the
// network. Addresses, and calls without a host, go to the C library as they are. Each slow lookup
// appends its host as a line to the file named by KUILE_SLOW_LOOKUP_LOG, when set, as it begins: a
// test can wait until a lookup is under way, or read which names a program looked up.
//
// Built without the sanitizers: it is loaded into programs built with and without them.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

bool isAddress(const char* host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, buffer) == 1 || inet_pton(AF_INET6, host, buffer) == 1;
}

void note(const char* host) {
  const char* path = std::getenv("KUILE_SLOW_LOOKUP_LOG");
  if (path == nullptr || *path == '\0') return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: lookups of several threads do not mix their lines.
  char line[512];
  std::size_t n = strnlen(host, sizeof line - 1);
  std::memcpy(line, host, n);
  line[n++] = '\n';
  const ssize_t written = write(fd, line, n);
  (void)written;
  close(fd);
}

void sleepSeconds(long seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Logs a name that is no address and waits the lookup's time; false for an address.
bool slowLookup(const char* host) {
  if (host == nullptr || isAddress(host)) return false;
  note(host);
  const char* text = std::getenv("KUILE_SLOW_LOOKUP_SECONDS");
  const long seconds = text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : 300;
  sleepSeconds(seconds > 0 ? seconds : 0);
  return true;
}

template <typename F>
F real(std::atomic<F>& slot, const char* name) {
  F f = slot.load();
  if (f == nullptr) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    slot.store(f);
  }
  return f;
}

std::atomic<GetAddrInfo> gReal{nullptr};
using ByName = hostent* (*)(const char*);
using ByName2 = hostent* (*)(const char*, int);
using ByNameR = int (*)(const char*, hostent*, char*, size_t, hostent**, int*);
using ByName2R = int (*)(const char*, int, hostent*, char*, size_t, hostent**, int*);
std::atomic<ByName> gByName{nullptr};
std::atomic<ByName2> gByName2{nullptr};
std::atomic<ByNameR> gByNameR{nullptr};
std::atomic<ByName2R> gByName2R{nullptr};

}  // namespace

extern "C" {

// Found by the tests (dlsym) to know that the library is in place.
__attribute__((visibility("default"))) extern const int kuile_slow_lookup_loaded;
const int kuile_slow_lookup_loaded = 1;

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                                       addrinfo** res) {
  if (!(hints != nullptr && (hints->ai_flags & AI_NUMERICHOST)) && slowLookup(node)) return EAI_AGAIN;
  const GetAddrInfo f = real(gReal, "getaddrinfo");
  return f != nullptr ? f(node, service, hints, res) : EAI_SYSTEM;
}

// The older calls fail as a lookup whose server did not answer does: TRY_AGAIN.
__attribute__((visibility("default"))) hostent* gethostbyname(const char* name) {
  if (slowLookup(name)) {
    h_errno = TRY_AGAIN;
    return nullptr;
  }
  const ByName f = real(gByName, "gethostbyname");
  return f != nullptr ? f(name) : nullptr;
}

__attribute__((visibility("default"))) hostent* gethostbyname2(const char* name, int family) {
  if (slowLookup(name)) {
    h_errno = TRY_AGAIN;
    return nullptr;
  }
  const ByName2 f = real(gByName2, "gethostbyname2");
  return f != nullptr ? f(name, family) : nullptr;
}

__attribute__((visibility("default"))) int gethostbyname_r(const char* name, hostent* entry, char* buffer, size_t size,
                                                           hostent** result, int* error) {
  if (slowLookup(name)) {
    *result = nullptr;
    *error = TRY_AGAIN;
    return EAGAIN;
  }
  const ByNameR f = real(gByNameR, "gethostbyname_r");
  return f != nullptr ? f(name, entry, buffer, size, result, error) : ENOSYS;
}

__attribute__((visibility("default"))) int gethostbyname2_r(const char* name, int family, hostent* entry, char* buffer,
                                                            size_t size, hostent** result, int* error) {
  if (slowLookup(name)) {
    *result = nullptr;
    *error = TRY_AGAIN;
    return EAGAIN;
  }
  const ByName2R f = real(gByName2R, "gethostbyname2_r");
  return f != nullptr ? f(name, family, entry, buffer, size, result, error) : ENOSYS;
}

}  // extern "C"
