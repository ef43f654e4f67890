#include "login/core/SorvLog.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "login/core/ErrorLogReport.h"
#include "platform/log/SystemLog.h"

namespace sorvel {
namespace {

// Never destroyed: lines may come from other threads while the process's statics go away.
struct DelegateSlot {
  std::mutex mutex;
  std::weak_ptr<SorvLogDelegate> delegate;
};
DelegateSlot& delegateSlot() {
  static DelegateSlot* slot = new DelegateSlot;
  return *slot;
}

thread_local int tlBusyDepth = 0;

}  // namespace

void setSorvelLogDelegate(std::shared_ptr<SorvLogDelegate> delegate) {
  DelegateSlot& slot = delegateSlot();
  std::lock_guard lock(slot.mutex);
  slot.delegate = delegate;
}

std::shared_ptr<SorvLogDelegate> sorvelLogDelegate() {
  DelegateSlot& slot = delegateSlot();
  std::lock_guard lock(slot.mutex);
  return slot.delegate.lock();
}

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

std::string SorvRedacted(std::span<const uint8_t> secret) {
  return "<" + std::to_string(secret.size()) + " bytes>";
}

std::string SorvRedacted(std::string_view secret) {
  return "<" + std::to_string(secret.size()) + " bytes>";
}

void SorvLogEmit(int level, const char* file, int line, const char* func, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string msg = SorvFormatV(format, arguments);
  va_end(arguments);

  const char* path = file ? file : "";
  const char* function = func ? func : "";
  const bool nested = detail::SorvLogBusyScope::active();
  detail::SorvLogBusyScope busy;

  if (!nested && sorvel_innerlog_ctl.load(std::memory_order_relaxed) != 0) {
    if (auto log = ErrorLogReport::singleton()) {
      ErrorLogItem item;
      item.thread = static_cast<int32_t>(SorvThreadId());
      item.file = std::string(SorvBaseName(path));
      item.line = line;
      item.func = function;
      item.uin = 0;
      item.msg = msg;
      log->outPutLog(std::move(item));
    }
  }

  if (sorvel_login_level.load(std::memory_order_relaxed) >= level) {
    // A delegate that logs through the library would call itself again: nested lines skip it.
    std::shared_ptr<SorvLogDelegate> delegate = nested ? nullptr : sorvelLogDelegate();
    if (delegate && delegate->log) {
      delegate->log(path, function, line, msg);
    } else {
      const std::string_view base = SorvBaseName(path);
      platform::systemLog(SorvFormat("[%.*s][%d]%s ", static_cast<int>(base.size()), base.data(), line,
                                     function) +
                          msg);
    }
  }
}

}  // namespace sorvel
