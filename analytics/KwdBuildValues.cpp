// The two builds' values, and the functions through which they reach their settings, upload and
// configuration holder. The descriptor's header stays below all of these: only this file joins them.
#include "analytics/KwdBuild.h"

#include <limits>

#include "analytics/Kwd4YdzConfig.h"
#include "analytics/Kwd4YdzDispatcher.h"
#include "analytics/KwdConfig.h"
#include "analytics/KwdDataConfigHolder.h"
#include "analytics/KwdDispatcher.h"
#include "platform/sqlite/SharedDatabase.h"

// The initialisers are positional, so each value must stay at the place of its member in KwdBuild;
// two neighbouring strings swapped would still compile. With constinit the compiler rejects a
// value that needs run-time initialisation, so static initialisers in other files can already read
// the descriptor. The closing pair of flags is strategy7OnWifi and instantBehindStored.
constinit const KwdBuild kKwdFullBuild{
    "VornexAnalysis",
    "StatStore",
    "HttpDispatcher",
    platform::SharedDatabase::kAnalysisFileName,
    platform::SharedDatabase::kAnalysisOlderFileName,
    platform::SharedDatabase::kAnalysisLockName,
    "KWD_SDK_DB_VER",
    "KWD_SDK_DATA_SENT_TS",
    "/mstat/report",
    "1.4.1",
    &KwdFullStoreLimits,
    &KwdFullUpload,
    &KwdFullUploadsEnded,
    &KwdFullUploadSettings,
    &KwdFullReply,
    true,
    &KwdFullReportSettings,
    true,
    true,
};

// The first nullptr says there is no older file to move; the second is defaultReply, and the false
// after it turns log lines off. The queue, file, lock and user default names must differ from
// those of the full build, or the two clients would mix their data.
constinit const KwdBuild kKwd4YdzBuild{
    "YdzVornexAnalysis",
    "Kwd4YdzStatStore",
    "Kwd4YdzHttpDispatcher",
    "vornex_analysis_ydz.db",
    nullptr,
    "__KWD4YDZ_LOCK__",
    "KWD4YDZ_SDK_DB_VER",
    "KWD4YDZ_SDK_DATA_SENT_TS",
    "/jyconnectutil/sdk",
    "0.5.5",
    &Kwd4YdzStoreLimits,
    &Kwd4YdzUpload,
    &Kwd4YdzUploadsEnded,
    &Kwd4YdzUploadSettings,
    nullptr,
    false,
    &Kwd4YdzReportSettings,
    false,
    false,
};

// Each call reads the settings afresh, so a changed setting counts from the next call on. The
// getters run one after another, so a result can combine values from before and after a change
// made meanwhile on another queue.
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

void KwdFullUpload(std::vector<std::string> texts, std::function<void(bool)> done) {
  KwdDispatcher::getInstance().send(std::move(texts), std::move(done));
}

// The dispatcher is looked up at each call instead of being kept, so one dropped by
// resetForTesting is not used again.
void Kwd4YdzUpload(std::vector<std::string> texts, std::function<void(bool)> done) {
  Kwd4YdzDispatcher::getInstance().send(std::move(texts), std::move(done));
}

bool KwdFullUploadsEnded() { return KwdDispatcher::getInstance().uploadsEnded(); }

bool Kwd4YdzUploadsEnded() { return Kwd4YdzDispatcher::getInstance().uploadsEnded(); }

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
  // A null pointer here means there is no holder to take the reply, which is then dropped.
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
