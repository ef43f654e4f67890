#include "login/core/SorvLogSupport.h"

#include <unistd.h>

#include <cstdio>

namespace sorvel {
namespace {

thread_local int tlBusyDepth = 0;

}  // namespace

namespace detail {
SorvLogBusyScope::SorvLogBusyScope() { ++tlBusyDepth; }
SorvLogBusyScope::~SorvLogBusyScope() { --tlBusyDepth; }
bool SorvLogBusyScope::active() { return tlBusyDepth > 0; }
}  // namespace detail

std::string SorvFormatV(const char* format, va_list arguments) {
  if (!format) return {};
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

std::string SorvFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string out = SorvFormatV(format, arguments);
  va_end(arguments);
  return out;
}

std::string_view SorvBaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

uint32_t SorvThreadId() { return static_cast<uint32_t>(::gettid()); }

}  // namespace sorvel
