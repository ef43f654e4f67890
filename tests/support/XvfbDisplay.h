#pragma once
// A virtual X display of the program's own (Xvfb), for the tests and benchmarks that run the desktop
// engine. Xvfb picks a free display number itself and writes it to a pipe of ours (-displayfd), so a
// program only ever uses the server it started, however many others start beside it: picking a
// number here and taking the first server that answered there once handed one program another's
// server, which went away when that program ended. The server does not start over when its last
// client leaves (-noreset), which dropped a client connecting at that moment. Without Xvfb a test
// skips, except in CI (CI=true), where it fails and says why.
//
// The server is ended with SIGTERM, on which it removes its socket file; one that does not end in
// time is killed, and what it left in /tmp removed here. A program that dies without ending it takes
// it along (the server gets SIGTERM when the program's main thread ends).
//
// WebKitGTK needs no extra settings under Xvfb here: it draws without GPU acceleration on its own,
// and its web process sandbox (bubblewrap) works as root in this container. Where the sandbox
// cannot start (no user namespaces), the test turns it off for the child, see sandboxEnv().

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/TempHome.h"

namespace kuile::test {

class XvfbDisplay {
 public:
  struct Options {
    std::string server;                                               // the program; empty: Xvfb found on PATH
    std::chrono::milliseconds startWithin{std::chrono::seconds(30)};  // a loaded machine may take seconds
    std::chrono::milliseconds endWithin{std::chrono::seconds(10)};    // from SIGTERM, before SIGKILL
    std::string screen = "1280x1024";                                 // its one screen, WIDTHxHEIGHT
  };

  XvfbDisplay() : XvfbDisplay(Options{}) {}
  explicit XvfbDisplay(Options options);
  ~XvfbDisplay() { stop(); }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& display() const { return display_; }  // ":N"
  int number() const { return number_; }
  pid_t pid() const { return pid_; }               // the server's
  const std::string& why() const { return why_; }  // why it is not running

  // Ends the server: SIGTERM and a bounded wait, then SIGKILL; then removes its socket file and lock
  // if it left them. Returns how it ended ("exit status 0", "signal 9"), empty when nothing ran.
  std::string stop();

  // Ends every display still running: the test main calls it before it kills what the tests left
  // running, so that the servers clean up after themselves.
  static void stopAll();

  // The process listening on a display's socket file (/tmp/.X11-unix/X<n>); -1 when none accepts.
  static pid_t listenerOf(int number);
  // Whether a running server holds display number `number` (a socket file with none is a leftover).
  static bool numberTaken(int number);

  // True in CI, where a missing display is a failure rather than a skip.
  static bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
  }

  // The web process runs in a bubblewrap sandbox. In a container without user namespaces it cannot
  // start and every page fails, so there (and only there) the test runs it unsandboxed.
  static ProcessEnv sandboxEnv();

 private:
  void start(const std::string& server);

  Options options_;
  pid_t pid_ = -1;
  int number_ = -1;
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
