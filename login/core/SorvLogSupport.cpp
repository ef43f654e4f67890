#include "login/core/SorvLogSupport.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "platform/text/Format.h"

namespace sorvel {
namespace {

thread_local int tlBusyDepth = 0;
thread_local uint32_t tlThreadId = 0;  // 0: not asked yet on this thread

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

// Every log line carries it: asked of the kernel once per thread rather than a system call a line.
// A forked child runs on a new thread, so the child forgets the number it inherited.
uint32_t SorvThreadId() {
  static const bool forgetInChild = [] { return ::pthread_atfork(nullptr, nullptr, [] { tlThreadId = 0; }) == 0; }();
  (void)forgetInChild;
  if (tlThreadId == 0) tlThreadId = static_cast<uint32_t>(::gettid());
  return tlThreadId;
}

}  // namespace sorvel
