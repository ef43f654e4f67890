#pragma once
// The push client's log lines, printf-style, to the system log.

#include <string>

namespace yrk {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace yrk
