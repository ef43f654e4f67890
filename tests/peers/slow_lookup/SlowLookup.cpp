// A test-only library put in front of the C library (LD_PRELOAD) to make every name lookup very
// slow, as when a resolver's first query goes unanswered: getaddrinfo of a host that is not an
// address sleeps KUILE_SLOW_LOOKUP_SECONDS (300 by default) and then fails as a lookup that could
// not reach its server does. It never asks the network. Addresses, and calls without a host, go to
// the C library as they are. Each slow lookup appends its host as a line to the file named by
// KUILE_SLOW_LOOKUP_LOG, when set, as it begins: a test can wait until a lookup is under way.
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

std::atomic<GetAddrInfo> gReal{nullptr};

}  // namespace

extern "C" {

// Found by the tests (dlsym) to know that the library is in place.
__attribute__((visibility("default"))) extern const int kuile_slow_lookup_loaded;
const int kuile_slow_lookup_loaded = 1;

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                                       addrinfo** res) {
  if (node != nullptr && !isAddress(node) && !(hints != nullptr && (hints->ai_flags & AI_NUMERICHOST))) {
    note(node);
    const char* text = std::getenv("KUILE_SLOW_LOOKUP_SECONDS");
    const long seconds = text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : 300;
    sleepSeconds(seconds > 0 ? seconds : 0);
    return EAI_AGAIN;
  }
  GetAddrInfo real = gReal.load();
  if (real == nullptr) {
    real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (real == nullptr) return EAI_SYSTEM;
    gReal.store(real);
  }
  return real(node, service, hints, res);
}

}  // extern "C"
