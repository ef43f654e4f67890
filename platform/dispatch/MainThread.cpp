#include "platform/dispatch/MainThread.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

bool isMainThread() { return ::gettid() == ::getpid(); }

void mainThreadViolation(const char* what) {
  // Straight to the descriptor: the process ends right after, whatever state the streams are in.
  const std::string line = std::string("kuile: ") + what + " called off the main thread\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace platform
