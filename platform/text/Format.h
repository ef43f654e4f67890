#pragma once
// printf-style formatting into a std::string, for the libraries' log lines.

#include <cstdarg>
#include <string>

namespace platform {

// The formatted text; empty for a null format or a formatting error. `arguments` is left untouched.
std::string formatV(const char* format, va_list arguments);
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
