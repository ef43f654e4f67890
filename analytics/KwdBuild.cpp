#include "analytics/KwdBuild.h"

#include <limits>

#include "analytics/Kwd4YdzConfig.h"
#include "analytics/Kwd4YdzDispatcher.h"
#include "analytics/KwdConfig.h"
#include "analytics/KwdDataConfigHolder.h"
#include "analytics/KwdDispatcher.h"
#include "platform/fs/AppFolders.h"

KwdStoreLimits KwdFullStoreLimits() {
  const auto& c = KwdConfig::getInstance();
  return {c.statEnable(), c.maxStoreEventCount(), c.maxLoadEventCount(), c.maxSendRetryCount(),
          c.maxReportEventLength()};
}

// The open-platform build has no event length limit.
KwdStoreLimits Kwd4YdzStoreLimits() {
  const auto& c = Kwd4YdzConfig::getInstance();
  return {c.statEnable(), c.maxStoreEventCount(), c.maxLoadEventCount(), c.maxSendRetryCount(),
          std::numeric_limits<uint32_t>::max()};
}

std::shared_ptr<platform::SharedDatabase> KwdBuild::database() const {
  const auto folder = platform::AppFolders::documents();
  platform::SharedDatabase::Options options{folder / databaseFile, lockName, std::nullopt};
  if (olderDatabaseFile != nullptr) options.olderPath = folder / olderDatabaseFile;
  return platform::SharedDatabase::forFile(options);
}

void KwdFullUpload(std::vector<std::string> texts, std::function<void(bool)> done) {
  KwdDispatcher::getInstance().send(std::move(texts), std::move(done));
}

void Kwd4YdzUpload(std::vector<std::string> texts, std::function<void(bool)> done) {
  Kwd4YdzDispatcher::getInstance().send(std::move(texts), std::move(done));
}

KwdUploadSettings KwdFullUploadSettings() {
  const auto& c = KwdConfig::getInstance();
  return {c.reportUrl(), c.rc4Key(), c.uploadTimeoutSeconds(), c.maxGunzipBytes()};
}

// The open-platform build has no reply cap of its own: the full build's holds.
KwdUploadSettings Kwd4YdzUploadSettings() {
  const auto& c = Kwd4YdzConfig::getInstance();
  return {c.reportUrl(), c.rc4Key(), c.uploadTimeoutSeconds(), KwdConfig::getInstance().maxGunzipBytes()};
}

void KwdFullReply(const platform::Json& reply) {
  if (auto* holder = KwdDataConfigHolder::getInstance()) holder->updateOnlineConfig(reply);
}

KwdReportSettings KwdFullReportSettings() {
  const auto& c = KwdConfig::getInstance();
  return {c.statEnable(), c.reportStrategy(), c.smartReporting(), c.minBatchReportCount(), c.sendPeriodMinutes()};
}

KwdReportSettings Kwd4YdzReportSettings() {
  const auto& c = Kwd4YdzConfig::getInstance();
  return {c.statEnable(), c.reportStrategy(), c.smartReporting(), c.minBatchReportCount(), c.sendPeriodMinutes()};
}
