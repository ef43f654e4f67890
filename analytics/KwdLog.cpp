/*
 * Renders printf-style arguments with the platform's formatter; both logging functions put "[Kwd]
 * " before the text and hand it to the system log.
 */
#include "analytics/KwdLog.h"

#include <cstdarg>
#include <cstdio>

#include "analytics/KwdConfig.h"
#include "platform/log/SystemLog.h"
#include "platform/text/Format.h"

namespace kwd {

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = platform::formatV(fmt, args);
  va_end(args);
  return out;
}

void log(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  platform::systemLog("[Kwd] " + platform::formatV(fmt, args));
  va_end(args);
}

void debugLog(const char* fmt, ...) {
  // Tested before any formatting, so a line that is switched off builds no text.
  if (!KwdConfig::getInstance().debugEnable()) return;
  va_list args;
  va_start(args, fmt);
  platform::systemLog("[Kwd] " + platform::formatV(fmt, args));
  va_end(args);
}

}  // namespace kwd
