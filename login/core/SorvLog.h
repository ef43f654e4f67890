#pragma once
// The login library's one logging macro and its switches.
//
//   SORV_LOG(level, "printf format", args...);
//
// Level 1 is the most important (a failed exchange), 4 the most detailed (buffer lengths). Each line
// goes to the diagnostic log (ErrorLogReport, compressed day files) while `sorvel_innerlog_ctl` is
// not 0, and, when `sorvel_login_level` is at least the line's level, to the app's log delegate or,
// without one, to the system log. With both switches off the arguments are not even evaluated.
//
// Formats are printf's (checked by the compiler); pass text as "%s" with .c_str(). Never pass a
// password, a digest of one, ticket or key bytes or an SMS code: log SorvRedacted(value) instead,
// which shows only the length.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "login/core/SorvLogSupport.h"  // SorvFormat, SorvBaseName, SorvThreadId

namespace sorvel {

// 1: every trace line also goes to the diagnostic log; 0: none does (set on very old devices).
inline std::atomic<int32_t> sorvel_innerlog_ctl{1};
// Lines whose level is at most this also go to the log delegate or the system log.
inline std::atomic<int32_t> sorvel_login_level{2};

// The app's log delegate. Its one method is optional, so it is a slot; an empty slot sends the
// line to the system log as if there were no delegate.
struct SorvLogDelegate {
  // Source file path, function name, line, formatted message.
  std::function<void(const char* file, const char* func, int line, const std::string& msg)> log;
};

// The delegate is held weakly: the app owns it. nullptr clears it.
void setSorvelLogDelegate(std::shared_ptr<SorvLogDelegate> delegate);
std::shared_ptr<SorvLogDelegate> sorvelLogDelegate();

// Whether a line of `level` goes anywhere; the macro tests this before formatting anything.
inline bool SorvLogWanted(int level) noexcept {
  return sorvel_innerlog_ctl.load(std::memory_order_relaxed) != 0 ||
         sorvel_login_level.load(std::memory_order_relaxed) >= level;
}

// The macro's body: formats once and hands the line to its destinations. Never fails for the caller.
void SorvLogEmit(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// What a secret may show in a log line: its length only, "<n bytes>".
std::string SorvRedacted(std::span<const uint8_t> secret);
std::string SorvRedacted(std::string_view secret);

}  // namespace sorvel

#define SORV_LOG(level, ...)                                                                                       \
  do {                                                                                                             \
    if (::sorvel::SorvLogWanted(level)) ::sorvel::SorvLogEmit((level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)
