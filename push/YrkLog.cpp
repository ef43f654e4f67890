/*
 * Turns printf-style arguments into text with platform::formatV; format returns that text, while
 * log hands it to the system log as one string.
 */
#include "push/YrkLog.h"

#include <cstdarg>
#include <cstdio>

#include "platform/log/SystemLog.h"
#include "platform/text/Format.h"

namespace yrk {

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = platform::formatV(fmt, args);
  va_end(args);
  return s;
}

void log(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string s = platform::formatV(fmt, args);
  va_end(args);
  platform::systemLog(s);
}

}  // namespace yrk
