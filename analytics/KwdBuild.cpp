#include "analytics/KwdBuild.h"

#include <limits>

#include "analytics/Kwd4YdzConfig.h"
#include "analytics/KwdConfig.h"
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
