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
    sigemptyset(&action.sa_mask);
    // The first signal is ours; the handler then goes back to the default, so a second one ends
    // the process even if the ending hangs.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
  }();
  (void)installed;
}

}  // namespace platform
