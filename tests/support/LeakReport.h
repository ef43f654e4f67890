#pragma once
// The leak checker's report as at an exit where it skips every thread but the caller's: a copy of the
// process (fork) runs the check, and in that copy no other thread runs, so nothing is reached through
// another thread's stack or thread-local storage. The `ci` build's checker can skip a live thread at
// a real exit (platform/sync/KeptPool.h says when); this shows what such an exit would report, at will.
// Only the ci build (AddressSanitizer) has the checker: elsewhere there is no report to read.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define KUILE_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KUILE_LEAK_CHECKER 1
#endif
#endif

#ifdef KUILE_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace kuile::test {

#ifdef KUILE_LEAK_CHECKER
// One copy's report, or nullopt when the copy did not end within `bound` (killed).
inline std::optional<std::string> leakReportOfACopy(std::chrono::seconds bound) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/kuile-leaks-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return std::nullopt;
  ::unlink(path.c_str());
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fd, STDERR_FILENO);
    (void)__lsan_do_recoverable_leak_check();
    ::_exit(0);
  }
  bool ended = false;
  if (child > 0) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (!(ended = ::waitpid(child, &status, WNOHANG) == child) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
  std::string text;
  if (ended) {
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) text.append(buf, n);
  }
  ::close(fd);
  if (!ended) return std::nullopt;
  return text;
}
#endif

// The report's text (empty: nothing leaked), or nullopt in a build without the checker. A copy keeps
// any lock another thread held at the fork, and the sanitizers' allocator has none of fork's
// handlers: a copy that hangs is ended after its bound and the check tried again.
inline std::optional<std::string> leakReportWithOnlyThisThread() {
#ifndef KUILE_LEAK_CHECKER
  return std::nullopt;
#else
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto text = leakReportOfACopy(std::chrono::seconds(30))) return text;
  }
  return std::string("no copy of the process ended its leak check within its bound");
#endif
}

}  // namespace kuile::test
