#pragma once
// What tells the two builds of the analytics client apart where they share code: the full client
// (`Kwd`) and the open-platform build (`Kwd4Ydz`) run side by side in one process and never share
// a file, a lock, a queue or a stored setting. Code shared by both takes one of these descriptors.
// Their values, and the functions that reach each build's settings, upload and configuration
// holder, are in KwdBuildValues.cpp, so this header sits below everything that takes it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.h"

namespace platform {
class SharedDatabase;
}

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
bool KwdFullUploadsEnded();
bool Kwd4YdzUploadsEnded();

struct KwdBuild {
  const char* taskQueue;          // the client's serial task queue
  const char* storeQueue;         // the store's serial queue
  const char* dispatcherQueue;    // the upload queue
  const char* databaseFile;       // in the documents folder
  const char* olderDatabaseFile;  // moved onto databaseFile before the first open; nullptr: none
  const char* lockName;           // the file's process-wide lock
  const char* dbVersionKey;       // user default marking the schema version
  const char* sentTimeKey;        // user default of the periodic-send time
  const char* uploadPath;         // path of the report address
  const char* sdkVersion;         // what the server's "__HIBERNATE__" is compared with
  KwdStoreLimits (*storeLimits)();
  KwdUploadFn upload;
  bool (*uploadsEnded)();  // the app's end has ended this build's uploads (KwdDispatcher::endUploads)
  KwdUploadSettings (*uploadSettings)();
  void (*defaultReply)(const platform::Json& reply);  // nullptr: a reply without a handler is dropped
  bool logs;                                          // the open-platform build writes no log lines
  KwdReportSettings (*reportSettings)();
  bool strategy7OnWifi;      // strategy 7 sends alone on Wi-Fi and never stores; else 7 drops
  bool instantBehindStored;  // strategy 1 stores behind waiting rows, else always uploads alone

  // The owner of this build's database file.
  std::shared_ptr<platform::SharedDatabase> database() const;
};

// The full client; its file is shared with the push client.
extern const KwdBuild kKwdFullBuild;
// The reduced build the open-platform client starts.
extern const KwdBuild kKwd4YdzBuild;
