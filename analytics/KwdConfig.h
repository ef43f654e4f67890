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

class KwdConfig {
 public:
  static KwdConfig& getInstance();
  // Every setting back to its default (tests).
  static void resetForTesting();

  // The app property of the server's app configuration, or `fallback` when there is none.
  platform::Json getCustomProperty(const std::string& key, platform::Json fallback) const;

  // Defaults of the settings this implementation adds.
  static constexpr const char* kDefaultRc4Key = "7e41c0d9b52f86a31d04e7c9a6b8f250";
  static constexpr const char* kDefaultReportUrl = "http://stat.analytics.example.com/mstat/report";


 // Advances whenever a text setting is set.
  uint64_t textGeneration() const { return textGeneration_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex textMutex_;
  std::atomic<uint64_t> textGeneration_{0};

  KWD_SCALAR(bool, debugEnable, setDebugEnable, false)
  KWD_SCALAR(bool, smartReporting, setSmartReporting, true)
  KWD_SCALAR(bool, autoExceptionCaught, setAutoExceptionCaught, true)
  KWD_SCALAR(int8_t, accountType, setAccountType, 0)
  KWD_SCALAR(bool, statEnable, setStatEnable, true)
  KWD_SCALAR(uint32_t, sessionTimeoutSecs, setSessionTimeoutSecs, 30)
  KWD_SCALAR(int32_t, reportStrategy, setReportStrategy, 3)
  KWD_TEXT(appkey, setAppkey)
  KWD_TEXT(channel, setChannel)
  KWD_SCALAR(uint32_t, maxStoreEventCount, setMaxStoreEventCount, 1024)
  KWD_SCALAR(uint32_t, maxLoadEventCount, setMaxLoadEventCount, 30)
  KWD_SCALAR(uint32_t, minBatchReportCount, setMinBatchReportCount, 30)
  KWD_SCALAR(uint32_t, maxSendRetryCount, setMaxSendRetryCount, 10)
  KWD_SCALAR(uint32_t, sendPeriodMinutes, setSendPeriodMinutes, 1440)
  KWD_SCALAR(uint32_t, maxParallelTimingEvents, setMaxParallelTimingEvents, 1024)
  KWD_SCALAR(uint32_t, maxReportEventLength, setMaxReportEventLength, 4096)
  KWD_TEXT(jy, setJy)
  KWD_TEXT(account, setAccount)
  KWD_TEXT(accountExt, setAccountExt)
  KWD_TEXT(customerUserID, setCustomerUserID)
  KWD_TEXT(customerAppVersion, setCustomerAppVersion)
  KWD_TEXT(ifa, setIfa)
  KWD_TEXT(pushDeviceToken, setPushDeviceToken)
  KWD_TEXT(statReportURL, setStatReportURL)
  KWD_SCALAR(int32_t, maxSessionStatReportCount, setMaxSessionStatReportCount, -1)
  KWD_TEXT(op, setOp)
  KWD_TEXT(cn, setCn)
  KWD_TEXT(sp, setSp)

  // Settings of this implementation.
  KWD_TEXT(rc4KeyText, setRc4KeyText)                                // nullopt: kDefaultRc4Key
  KWD_SCALAR(double, uploadTimeoutSeconds, setUploadTimeoutSeconds, 10)
  KWD_SCALAR(uint32_t, maxGunzipBytes, setMaxGunzipBytes, 16u * 1024 * 1024)
  KWD_SCALAR(bool, serverSpeedTestEnabled, setServerSpeedTestEnabled, true)
  KWD_SCALAR(uint32_t, maxSpeedTestTargets, setMaxSpeedTestTargets, 8)
  KWD_SCALAR(double, speedTestLookupSeconds, setSpeedTestLookupSeconds, 10)
  KWD_SCALAR(double, speedTestConnectSeconds, setSpeedTestConnectSeconds, 10)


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
