/*
 * Formats a log line once and offers it to the error log report, then to either the delegate or
 * the system log. The report and the second step have separate switches, so a line may reach both,
 * one or neither. A line emitted while another is being handled skips the report and the delegate,
 * which stops them from feeding themselves.
 */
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
  // Weak, so registering does not keep the delegate alive; once its owner lets go, lines fall
  // through to the system log.
  std::weak_ptr<SorvLogDelegate> delegate;
};
DelegateSlot& delegateSlot() {
  static DelegateSlot* slot = new DelegateSlot;
  return *slot;
}

}  // namespace

void setSorvelLogDelegate(std::shared_ptr<SorvLogDelegate> delegate) {
  DelegateSlot& slot = delegateSlot();
  std::lock_guard lock(slot.mutex);
  slot.delegate = delegate;
}

std::shared_ptr<SorvLogDelegate> sorvelLogDelegate() {
  DelegateSlot& slot = delegateSlot();
  std::lock_guard lock(slot.mutex);
  // The strong pointer keeps the delegate alive through a call made after the mutex is released.
  return slot.delegate.lock();
}

std::string SorvRedacted(std::span<const uint8_t> secret) { return "<" + std::to_string(secret.size()) + " bytes>"; }

std::string SorvRedacted(std::string_view secret) { return "<" + std::to_string(secret.size()) + " bytes>"; }

void SorvLogEmit(int level, const char* file, int line, const char* func, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string msg = SorvFormatV(format, arguments);
  va_end(arguments);

  const char* path = file ? file : "";
  const char* function = func ? func : "";
  // Must be read before `busy` is constructed, or every line would look nested.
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

  // With the level set to 2, lines of level 2 and below pass and level 3 is dropped; the report
  // above ignores this setting.
  if (sorvel_login_level.load(std::memory_order_relaxed) >= level) {
    // A delegate that logs through the library would call itself again: nested lines skip it.
    std::shared_ptr<SorvLogDelegate> delegate = nested ? nullptr : sorvelLogDelegate();
    if (delegate && delegate->log) {
      delegate->log(path, function, line, msg);
    } else {
      const std::string_view base = SorvBaseName(path);
      platform::systemLog(SorvFormat("[%.*s][%d]%s ", static_cast<int>(base.size()), base.data(), line, function) +
                          msg);
    }
  }
}

}  // namespace sorvel
