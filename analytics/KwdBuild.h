#pragma once
// What tells the two builds of the analytics client apart where they share code: the full client
// (`Kwd`) and the open-platform build (`Kwd4Ydz`) run side by side in one process and never share
// a file, a lock, a queue or a stored setting. Code shared by both takes one of these descriptors.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.h"
#include "platform/sqlite/SharedDatabase.h"

// The settings the store reads at each use, taken from the build's own settings object.
struct KwdStoreLimits {
  bool statEnable;
  uint32_t maxStoreEventCount;
  uint32_t maxLoadEventCount;
  uint32_t maxSendRetryCount;
  uint32_t maxReportEventLength;
};
KwdStoreLimits KwdFullStoreLimits();
KwdStoreLimits Kwd4YdzStoreLimits();
// What the scheduler reads of the build's settings for each event.
struct KwdReportSettings {
  bool statEnable;
  int32_t reportStrategy;
  bool smartReporting;
  uint32_t minBatchReportCount;
  uint32_t sendPeriodMinutes;
};
KwdReportSettings KwdFullReportSettings();
KwdReportSettings Kwd4YdzReportSettings();
// What the upload reads of the build's settings at each post.
struct KwdUploadSettings {
  std::string reportUrl;
  std::string rc4Key;
  double timeoutSeconds;
  uint32_t maxReplyBytes;  // a reply is a small configuration object: nothing larger is accepted
};
KwdUploadSettings KwdFullUploadSettings();
KwdUploadSettings Kwd4YdzUploadSettings();
// Where the full build's upload replies go when no handler is set: its configuration holder.
void KwdFullReply(const platform::Json& reply);
// The build's upload of a batch of event texts.
using KwdUploadFn = void (*)(std::vector<std::string> texts, std::function<void(bool)> done);
void KwdFullUpload(std::vector<std::string> texts, std::function<void(bool)> done);
void Kwd4YdzUpload(std::vector<std::string> texts, std::function<void(bool)> done);

struct KwdBuild {
  const char* taskQueue;        // the client's serial task queue
  const char* storeQueue;       // the store's serial queue
  const char* dispatcherQueue;  // the upload queue
  const char* databaseFile;     // in the documents folder
  const char* olderDatabaseFile;  // moved onto databaseFile before the first open; nullptr: none
  const char* lockName;         // the file's process-wide lock
  const char* dbVersionKey;     // user default marking the schema version
  const char* sentTimeKey;      // user default of the periodic-send time
  const char* uploadPath;       // path of the report address
  const char* sdkVersion;       // what the server's "__HIBERNATE__" is compared with
  KwdStoreLimits (*storeLimits)();
  KwdUploadFn upload;
  KwdUploadSettings (*uploadSettings)();
  void (*defaultReply)(const platform::Json& reply);  // nullptr: a reply without a handler is dropped
  bool logs;                                           // the open-platform build writes no log lines
  KwdReportSettings (*reportSettings)();
  bool strategy7OnWifi;      // strategy 7 sends alone on Wi-Fi and never stores; else 7 drops
  bool instantBehindStored;  // strategy 1 stores behind waiting rows, else always uploads alone

  // The owner of this build's database file.
  std::shared_ptr<platform::SharedDatabase> database() const;
};

// The full client; its file is shared with the push client.
inline constexpr KwdBuild kKwdFullBuild{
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
    &KwdFullUploadSettings,
    &KwdFullReply,
    true,
    &KwdFullReportSettings,
    true,
    true,
};

// The reduced build the open-platform client starts.
inline constexpr KwdBuild kKwd4YdzBuild{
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
    &Kwd4YdzUploadSettings,
    nullptr,
    false,
    &Kwd4YdzReportSettings,
    false,
    false,
};
