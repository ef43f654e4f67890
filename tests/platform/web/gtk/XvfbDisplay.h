#pragma once
// A virtual X display of the test's own (Xvfb on a free display number), for tests that run the
// desktop engine. Without Xvfb a test skips, except in CI (CI=true), where it fails and says why.
//
// WebKitGTK needs no extra settings under Xvfb here: it draws without GPU acceleration on its own,
// and its web process sandbox (bubblewrap) works as root in this container. Where the sandbox
// cannot start (no user namespaces), the test turns it off for the child, see sandboxEnv().

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/TempHome.h"

namespace kuile::test {

class XvfbDisplay {
 public:
  XvfbDisplay() {
    const auto server = findProgram("Xvfb");
    if (!server) {
      why_ = "no Xvfb on PATH (install the xvfb package: scripts/install-deps)";
      return;
    }
    // Display numbers other tests and helpers are unlikely to take; a taken one makes Xvfb stop at
    // once (its lock file exists), and the next is tried.
    const int base = 200 + static_cast<int>(::getpid() % 500) * 3;
    for (int n = base; n < base + 40 && pid_ <= 0; ++n) {
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
          std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
        continue;
      }
      // Its output goes nowhere: a server outliving a crashed test must not hold the test's pipes.
      const pid_t pid = spawnProcess({"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", *server,
                                      ":" + std::to_string(n), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
      if (pid <= 0) continue;
      // Generous: a loaded machine may take seconds to bring the server up.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      bool up = false, ended = false;
      while (!up && !ended && std::chrono::steady_clock::now() < deadline) {
        up = accepts(socket);
        int status = 0;
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!up && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (up) {
        pid_ = pid;
        display_ = ":" + std::to_string(n);
      } else if (!ended) {
        ::kill(pid, SIGKILL);
        waitProcess(pid);
      }
    }
    if (pid_ <= 0) why_ = "Xvfb did not start on any display tried";
  }
  ~XvfbDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitProcess(pid_);
    }
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& why() const { return why_; }

  // Whether the server at `socket` takes a connection. The socket file appears when the server has
  // bound it, a moment before it listens: a client that came in between could not open the display
  // (the first program of a loaded machine would end at once).
  static bool accepts(const std::string& socket) {
    if (!std::filesystem::exists(socket) || socket.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.copy(address.sun_path, socket.size());
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  // True in CI, where a missing display is a failure rather than a skip.
  static bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
  }

  static std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
      const auto end = dirs.find(':', start);
      const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const auto file = std::filesystem::path(dir.empty() ? "." : dir) / name;
      if (::access(file.c_str(), X_OK) == 0) return file.string();
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return std::nullopt;
  }

  // The web process runs in a bubblewrap sandbox. In a container without user namespaces it cannot
  // start and every page fails, so there (and only there) the test runs it unsandboxed.
  static ProcessEnv sandboxEnv() {
    static const bool sandboxWorks = [] {
      const auto bwrap = findProgram("bwrap");
      if (!bwrap) return true;  // WebKit then decides on its own
      return runProcess({*bwrap, "--ro-bind", "/", "/", "--unshare-all", "true"}) == 0;
    }();
    if (sandboxWorks) return {};
    return {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}};
  }

 private:
  pid_t pid_ = -1;
  std::string display_, why_;
};

// The one display of a test binary that runs GTK in-process: GTK opens its display once, so every
// test file of the binary must share it. Started on first use and exported as DISPLAY (with the
// sandbox setting WebKit needs here).
inline XvfbDisplay& processDisplay() {
  static XvfbDisplay xvfb;
  static const bool exported = [] {
    if (xvfb.running()) ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    for (const auto& [k, v] : XvfbDisplay::sandboxEnv()) ::setenv(k.c_str(), v.c_str(), 1);
    return true;
  }();
  (void)exported;
  return xvfb;
}

}  // namespace kuile::test

// In a test body: the display to use, or the test ends here (a failure in CI, a skip elsewhere).
#define KUILE_REQUIRE_XVFB(xvfb)                                                                         \
  do {                                                                                                   \
    if (!(xvfb).running()) {                                                                             \
      if (::kuile::test::XvfbDisplay::inCi()) FAIL() << "the desktop test needs Xvfb: " << (xvfb).why(); \
      GTEST_SKIP() << "no display for the desktop test: " << (xvfb).why();                               \
    }                                                                                                    \
  } while (0)
