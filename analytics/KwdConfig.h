#pragma once
// The analytics client's settings: one process-wide object that the host app sets, the server's
// configuration changes (KwdDataConfigHolder) and every part of the client reads at each use.
// It is read from several queues at once, so scalars are atomics and texts sit behind a mutex
// with copy-out getters.
//
// Beside the client's public settings it carries the ones this implementation adds: the upload
// cipher key, the upload address and time-out, the cap on decompressed replies, and the bounds on
// server-ordered speed tests.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/KwdSettingFields.h"
#include "platform/json/Json.h"

// The fields in declaration order, each with its getter and setter (KwdSettingFields.h).
#define KWD_CONFIG_FIELDS(SCALAR, TEXT)                                        \
  SCALAR(bool, debugEnable, setDebugEnable, false)                             \
  SCALAR(bool, smartReporting, setSmartReporting, true)                        \
  SCALAR(bool, autoExceptionCaught, setAutoExceptionCaught, true)              \
  SCALAR(int8_t, accountType, setAccountType, 0)                               \
  SCALAR(bool, statEnable, setStatEnable, true)                                \
  SCALAR(uint32_t, sessionTimeoutSecs, setSessionTimeoutSecs, 30)              \
  SCALAR(int32_t, reportStrategy, setReportStrategy, 3)                        \
  TEXT(appkey, setAppkey)                                                      \
  TEXT(channel, setChannel)                                                    \
  SCALAR(uint32_t, maxStoreEventCount, setMaxStoreEventCount, 1024)            \
  SCALAR(uint32_t, maxLoadEventCount, setMaxLoadEventCount, 30)                \
  SCALAR(uint32_t, minBatchReportCount, setMinBatchReportCount, 30)            \
  SCALAR(uint32_t, maxSendRetryCount, setMaxSendRetryCount, 10)                \
  SCALAR(uint32_t, sendPeriodMinutes, setSendPeriodMinutes, 1440)              \
  SCALAR(uint32_t, maxParallelTimingEvents, setMaxParallelTimingEvents, 1024)  \
  SCALAR(uint32_t, maxReportEventLength, setMaxReportEventLength, 4096)        \
  TEXT(jy, setJy)                                                              \
  TEXT(account, setAccount)                                                    \
  TEXT(accountExt, setAccountExt)                                              \
  TEXT(customerUserID, setCustomerUserID)                                      \
  TEXT(customerAppVersion, setCustomerAppVersion)                              \
  TEXT(ifa, setIfa)                                                            \
  TEXT(pushDeviceToken, setPushDeviceToken)                                    \
  TEXT(statReportURL, setStatReportURL)                                        \
  SCALAR(int32_t, maxSessionStatReportCount, setMaxSessionStatReportCount, -1) \
  TEXT(op, setOp)                                                              \
  TEXT(cn, setCn)                                                              \
  TEXT(sp, setSp)                                                              \
  /* Settings of this implementation. */                                       \
  TEXT(rc4KeyText, setRc4KeyText) /* nullopt: kDefaultRc4Key */                \
  SCALAR(double, uploadTimeoutSeconds, setUploadTimeoutSeconds, 10)            \
  SCALAR(uint32_t, maxGunzipBytes, setMaxGunzipBytes, 16u * 1024 * 1024)       \
  SCALAR(bool, serverSpeedTestEnabled, setServerSpeedTestEnabled, true)        \
  SCALAR(uint32_t, maxSpeedTestTargets, setMaxSpeedTestTargets, 8)             \
  SCALAR(double, speedTestLookupSeconds, setSpeedTestLookupSeconds, 10)        \
  SCALAR(double, speedTestConnectSeconds, setSpeedTestConnectSeconds, 10)

class KwdConfig : public KwdSettingsBase {
 public:
  static KwdConfig& getInstance();
  // Every setting back to its default (tests).
  static void resetForTesting();

  // The app property of the server's app configuration, or `fallback` when there is none
  // (defined in KwdDataConfigHolder.cpp).
  platform::Json getCustomProperty(const std::string& key, platform::Json fallback) const;

  // Defaults of the settings this implementation adds.
  static constexpr const char* kDefaultRc4Key = "7e41c0d9b52f86a31d04e7c9a6b8f250";
  static constexpr const char* kDefaultReportUrl = "http://stat.analytics.example.com/mstat/report";

 private:
  KWD_CONFIG_FIELDS(KWD_SCALAR, KWD_TEXT)

 public:
  KwdConfig();
  // The texts every event reads, under one lock.
  struct EventTexts {
    std::optional<std::string> appkey, channel, customerUserID, customerAppVersion, ifa, pushDeviceToken;
  };
  EventTexts eventTexts() const;

  // The RC4 key of the upload body.
  std::string rc4Key() const { return rc4KeyText().value_or(kDefaultRc4Key); }
  // statReportURL, else the default report address.
  std::string reportUrl() const { return statReportURL().value_or(kDefaultReportUrl); }
};
