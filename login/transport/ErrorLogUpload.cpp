/*
 * Reads a day's log file, wraps it in a package and hands that to the upload tool. The range and
 * today's operations both go through uploadLogWithDay and ignore its code, so a day without a file
 * neither stops a range nor shows in the result.
 */
#include "login/transport/ErrorLogUpload.h"

#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>

#include "login/core/ErrorLogReport.h"
#include "login/core/SorvLog.h"
#include "login/transport/UploadLogFile.h"
#include "platform/fs/AppFolders.h"
#include "platform/sync/SingletonSlot.h"

namespace sorvel {
namespace {

// A day file is cut back at about 1 MiB; anything far larger is not one of ours.
constexpr std::size_t kMaxDayFileBytes = 16u * 1024 * 1024;

platform::SingletonSlot<ErrorLogUpload>& sharedSlot() {
  static platform::SingletonSlot<ErrorLogUpload> slot;
  return slot;
}

}  // namespace

ErrorLogUpload::ErrorLogUpload(std::shared_ptr<ErrorLogReport> log, std::shared_ptr<UploadLogFile> tool)
    : log_(std::move(log)), tool_(tool ? std::move(tool) : UploadLogFile::init()) {}

ErrorLogUpload& ErrorLogUpload::shared() { return sharedSlot().get(); }

void ErrorLogUpload::resetForTesting() { sharedSlot().reset(); }

// Looked up at each use when none was given, so the process-wide log is not fixed at construction.
std::shared_ptr<ErrorLogReport> ErrorLogUpload::log() const { return log_ ? log_ : ErrorLogReport::singleton(); }

std::string ErrorLogUpload::dayText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0: 124, 2 and 5 become 20240305.
  return SorvFormat("%d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

int32_t ErrorLogUpload::uploadLogWithDay(const std::string& day) {
  auto report = log();
  report->syncLog();
  auto name = ErrorLogReport::_dayByBase64(day);
  if (!name) return kErrNoFileName;
  auto path = ErrorLogReport::_filePathWithDirName(ErrorLogReport::_dirPath(), *name);
  if (!path) return kErrNoPath;
  auto bytes = platform::readFile(*path, kMaxDayFileBytes);
  if (!bytes) return kErrNoFile;
  // Two bytes or fewer count as nothing to send, which is success.
  if (bytes->size() <= 2) return 0;
  // Stays 0 when the creation time is unknown, not positive or too large for 32 bits.
  uint32_t created = 0;
  if (auto when = ErrorLogReport::creationTime(*path)) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
    if (s > 0 && s <= std::numeric_limits<uint32_t>::max()) created = static_cast<uint32_t>(s);
  }
  auto pkg = tool_->makeLogPkg(UploadLogFile::kTypeDayFile, *bytes, report->uin(), report->appid(), nullptr, created);
  if (!pkg) {
    SORV_LOG(1, "day file %s: no package", day.c_str());
    return 0;
  }
  SORV_LOG(3, "upload day file %s, %zu bytes", day.c_str(), bytes->size());
  tool_->uploadLogPkg(std::move(*pkg), nullptr, nullptr, nullptr);
  return 0;
}

int32_t ErrorLogUpload::uploadLogFromDay(int64_t from, int64_t toDay) {
  if (toDay < from) return kErrRange;
  // The end is tested after the upload, so equal bounds send one day. From 0 to 100000 the steps
  // are 0, 86400 and 172800, three days. The second test stops before the addition could overflow.
  for (int64_t t = from;; t += kDaySeconds) {
    uploadLogWithDay(dayText(t));
    if (t >= toDay || t > std::numeric_limits<int64_t>::max() - kDaySeconds) break;
  }
  return 0;
}

int32_t ErrorLogUpload::uploadLog() {
  auto day = ErrorLogReport::_curDay();
  if (!day) return kErrNoDay;
  uploadLogWithDay(*day);
  return 0;
}

}  // namespace sorvel
