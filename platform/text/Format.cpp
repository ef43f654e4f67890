#include "platform/text/Format.h"

#include <cstdio>

namespace platform {

std::string formatV(const char* format, va_list arguments) {
  if (!format) return {};
  // Most lines fit a small buffer: one pass instead of measuring first.
  char small[256];
  va_list copy;
  va_copy(copy, arguments);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  va_copy(copy, arguments);
  std::vsnprintf(out.data(), out.size() + 1, format, copy);
  va_end(copy);
  return out;
}

std::string format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string out = formatV(format, arguments);
  va_end(arguments);
  return out;
}

}  // namespace platform
