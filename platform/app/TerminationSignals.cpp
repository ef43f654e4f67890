#include "platform/app/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/app/Application.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/SystemLog.h"

namespace platform {
namespace {

// Written by the handler, read by the watcher thread: a handler may only make such plain calls.
int signalPipe[2] = {-1, -1};

// The signals that end the app: asked to (TERM), interrupted (INT), its terminal gone (HUP).
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int number) {
  const int saved = errno;
  // Any second one, of any of them, ends the process at once: all go back to the default before the
  // ending starts. sigaction may be called from a handler.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (const int other : kEndingSignals) ::sigaction(other, &fallback, nullptr);
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void watch() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(signalPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    const int number = byte;
    // From here the end is bounded, even should the main queue never take the termination up.
    boundTheEnd("the main queue, to take up the termination");
    DispatchQueue::main()->async([number] {
      systemLog(std::string("signal ") + std::to_string(number) + ": the app ends");
      Application::shared().terminate(128 + number);
    });
  }
}

}  // namespace

void watchTerminationSignals() {
  static const bool installed = [] {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
      systemLog("termination signals: no pipe; SIGTERM, SIGINT and SIGHUP keep ending the process at once");
      return false;
    }
    // Never joined: it waits for a signal as long as the process lives.
    std::thread(watch).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    // The others wait while the handler runs, and then find the default.
    sigemptyset(&action.sa_mask);
    for (const int number : kEndingSignals) sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int number : kEndingSignals) ::sigaction(number, &action, nullptr);
    return true;
  }();
  (void)installed;
  catchBrokenPipe();
}

void catchBrokenPipe() {
  // Caught by a handler that does nothing rather than ignored: an ignored signal stays ignored in
  // the programs the app starts, a handled one goes back to the default there.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace platform
