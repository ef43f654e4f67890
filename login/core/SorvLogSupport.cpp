#include "login/core/SorvLogSupport.h"

#include <unistd.h>

#include <cstdio>

#include "platform/text/Format.h"

namespace sorvel {
namespace {

thread_local int tlBusyDepth = 0;

}  // namespace

namespace detail {
SorvLogBusyScope::SorvLogBusyScope() { ++tlBusyDepth; }
SorvLogBusyScope::~SorvLogBusyScope() { --tlBusyDepth; }
bool SorvLogBusyScope::active() { return tlBusyDepth > 0; }
}  // namespace detail

std::string SorvFormatV(const char* format, va_list arguments) { return platform::formatV(format, arguments); }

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
