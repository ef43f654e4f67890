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

void onSignal(int number) {
  const int saved = errno;
  // Any second one, of either kind, ends the process at once: both go back to the default before the
  // ending starts. sigaction may be called from a handler.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGTERM, &fallback, nullptr);
  ::sigaction(SIGINT, &fallback, nullptr);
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
      systemLog("termination signals: no pipe; SIGTERM and SIGINT keep ending the process at once");
      return false;
    }
    // Never joined: it waits for a signal as long as the process lives.
    std::thread(watch).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    // The other one waits while the handler runs, and then finds the default.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
  }();
  (void)installed;
}

}  // namespace platform
