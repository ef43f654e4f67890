/*
 * Writes text straight to file descriptor 1 under one lock, so texts from different threads do not
 * mix, until the first failure turns later calls into no-ops.
 */
#include "platform/app/StandardOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/log/SystemLog.h"

namespace platform {
namespace {

// Never destroyed, so destructors running at exit can still print.
std::mutex& outputMutex() {
  static auto* m = new std::mutex;
  return *m;
}
bool lost = false;  // under outputMutex()

}  // namespace

void printOut(std::string_view text) {
  std::lock_guard lock(outputMutex());
  if (lost) return;
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in.
      const int error = n < 0 ? errno : EIO;
      lost = true;
      systemLog(std::string("kuile: standard output could not be written: ") + std::strerror(error) +
                "; what the app prints from here on is lost");
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool standardOutputLost() {
  std::lock_guard lock(outputMutex());
  return lost;
}

}  // namespace platform
