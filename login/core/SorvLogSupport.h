#pragma once
// What the trace macro (SorvLog.h) and the diagnostic log's day files (ErrorLogReport) both stand
// on: printf into a string, path and thread helpers, and the mark of a thread that is inside the
// log. The macro hands lines to the day files, never the other way round.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvel {

// printf into a std::string, for any length.
std::string SorvFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string SorvFormatV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// The part of a path after its last "/".
std::string_view SorvBaseName(std::string_view path);

// The calling thread's kernel thread number.
uint32_t SorvThreadId();

namespace detail {
// Marks the calling thread as inside the log (delivering a line, or the log's own work). A line
// made meanwhile, for instance by a helper the log calls or by a delegate that logs, goes to the
// system log only: taking the log's locks again would deadlock, and a delegate could recurse.
class SorvLogBusyScope {
 public:
  SorvLogBusyScope();
  ~SorvLogBusyScope();
  SorvLogBusyScope(const SorvLogBusyScope&) = delete;
  SorvLogBusyScope& operator=(const SorvLogBusyScope&) = delete;
  // True when an outer scope is open on this thread.
  static bool active();
};
}  // namespace detail

}  // namespace sorvel
