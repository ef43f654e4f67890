#pragma once
// The analytics client's log lines, printf-style, to the system log. Debug lines appear only with
// the debug switch of the settings on; the others always.

#include <string>

namespace kwd {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debugLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kwd
