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
};
