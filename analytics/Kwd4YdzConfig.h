#pragma once
// The open-platform build's settings: the full client's public settings without account fields,
// customer ids, advertising id, push token, per-session cap, event length limit and speed test;
// retries default to 3. `debugEnable` and `autoExceptionCaught` are kept and change nothing.
// Like KwdConfig it is read from several queues: scalars are atomics, texts copy out under a mutex.
//
// Settings this implementation adds: the upload cipher key, the report address (its path is
// "/jyconnectutil/sdk" on the open platform's host; a documentation host by default) and the
// upload time-out.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/KwdSettingFields.h"

// The fields in declaration order, each with its getter and setter (KwdSettingFields.h).
#define KWD4YDZ_CONFIG_FIELDS(SCALAR, TEXT)                                   \
  SCALAR(bool, debugEnable, setDebugEnable, false)                            \
  SCALAR(bool, smartReporting, setSmartReporting, true)                       \
  SCALAR(bool, autoExceptionCaught, setAutoExceptionCaught, true)             \
  SCALAR(bool, statEnable, setStatEnable, true)                               \
  SCALAR(uint32_t, sessionTimeoutSecs, setSessionTimeoutSecs, 30)             \
  SCALAR(int32_t, reportStrategy, setReportStrategy, 3)                       \
  TEXT(appkey, setAppkey)                                                     \
  TEXT(channel, setChannel)                                                   \
  SCALAR(uint32_t, maxStoreEventCount, setMaxStoreEventCount, 1024)           \
  SCALAR(uint32_t, maxLoadEventCount, setMaxLoadEventCount, 30)               \
  SCALAR(uint32_t, minBatchReportCount, setMinBatchReportCount, 30)           \
  SCALAR(uint32_t, maxSendRetryCount, setMaxSendRetryCount, 3)                \
  SCALAR(uint32_t, sendPeriodMinutes, setSendPeriodMinutes, 1440)             \
  SCALAR(uint32_t, maxParallelTimingEvents, setMaxParallelTimingEvents, 1024) \
  TEXT(jy, setJy)                                                             \
  /* Settings of this implementation. */                                      \
  TEXT(rc4KeyText, setRc4KeyText) /* nullopt: kDefaultRc4Key */               \
  TEXT(statReportURL, setStatReportURL)                                       \
  SCALAR(double, uploadTimeoutSeconds, setUploadTimeoutSeconds, 10)

class Kwd4YdzConfig : public KwdSettingsBase {
 public:
  static Kwd4YdzConfig& getInstance();
  // Every setting back to its default (tests).
  static void resetForTesting();

  static constexpr const char* kDefaultRc4Key = "7e41c0d9b52f86a31d04e7c9a6b8f250";
  static constexpr const char* kDefaultReportUrl = "http://openapi.platform.example.com/jyconnectutil/sdk";

 private:
  KWD4YDZ_CONFIG_FIELDS(KWD_SCALAR, KWD_TEXT)

 public:
  Kwd4YdzConfig();
  std::string rc4Key() const { return rc4KeyText().value_or(kDefaultRc4Key); }
  std::string reportUrl() const { return statReportURL().value_or(kDefaultReportUrl); }
};
