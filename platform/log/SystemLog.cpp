/*
 * Passes each line to the installed sink, or to stderr when there is none. A capture installs its
 * own sink and puts back the one it displaced, so nested captures must end in reverse order of
 * their start.
 */
#include "platform/log/SystemLog.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {
std::mutex gMutex;
SystemLogSink gSink;
}  // namespace

void systemLog(std::string_view line) {
  SystemLogSink sink;
  {
    std::lock_guard lock(gMutex);
    sink = gSink;
  }
  // Called with the mutex released, so a sink may itself call setSystemLogSink without deadlock.
  if (sink) {
    sink(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

SystemLogSink setSystemLogSink(SystemLogSink sink) {
  std::lock_guard lock(gMutex);
  std::swap(gSink, sink);
  return sink;
}

struct SystemLogCapture::State {
  std::mutex mutex;
  std::string text;
};

SystemLogCapture::SystemLogCapture() : state_(new State) {
  previous_ = setSystemLogSink([s = state_](std::string_view line) {
    std::lock_guard lock(s->mutex);
    s->text.append(line);
    s->text.push_back('\n');
  });
}

SystemLogCapture::~SystemLogCapture() {
  setSystemLogSink(previous_);
  delete state_;
}

std::string SystemLogCapture::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

}  // namespace platform
