#pragma once
// The system log: where libraries write lines meant for the device console. Goes to stderr;
// tests install a sink to capture lines.

#include <functional>
#include <string>
#include <string_view>

namespace platform {

using SystemLogSink = std::function<void(std::string_view line)>;

void systemLog(std::string_view line);

// Replaces the destination (nullptr restores stderr). Returns the previous sink.
SystemLogSink setSystemLogSink(SystemLogSink sink);

// Captures every system-log line while alive; restores the previous sink on destruction.
class SystemLogCapture {
 public:
  SystemLogCapture();
  ~SystemLogCapture();
  SystemLogCapture(const SystemLogCapture&) = delete;
  SystemLogCapture& operator=(const SystemLogCapture&) = delete;
  std::string text() const;  // all captured lines, each followed by '\n'

 private:
  struct State;
  State* state_;
  SystemLogSink previous_;
};

}  // namespace platform
