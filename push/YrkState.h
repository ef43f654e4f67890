/*
 * Declares three holders that differ in where their data lives: YrkConfig and YrkSetting keep
 * theirs in memory, YrkStore goes to the keychain. Nothing is copied between them here, so a token
 * given to setDeviceToken is not kept for the next launch unless saveToken is called as well.
 * Numbers and flags are atomics and strings sit behind a mutex, so each access stands alone:
 * reading appId and then appkey is not one snapshot.
 */
#pragma once
// The push client's process-wide state: settings (`YrkConfig`), the texts the registration carries
// (`YrkSetting`) and the keychain items (`YrkStore`). Each is made on first use; tests reset them.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace yrk {

// An app id of 0 means not set, and isStarted() relies on that.
class YrkConfig {
 public:
  static YrkConfig& getInstance();
  static void resetForTesting();

  uint32_t appId() const { return appId_.load(); }
  void setAppId(uint32_t id) { appId_.store(id); }
  std::optional<std::string> appkey() const;
  void setAppkey(std::optional<std::string> key);
  std::optional<std::string> account() const;
  void setAccount(std::optional<std::string> account);
  std::optional<std::string> deviceToken() const;
  void setDeviceToken(std::optional<std::string> token);
  std::string channel() const;
  void setChannel(std::string channel);
  // Starts out true, and changes only through setNeedRegister.
  bool needRegister() const { return needRegister_.load(); }
  void setNeedRegister(bool on) { needRegister_.store(on); }

  // Settings no operation of the push client reads, kept with their defaults.
  std::atomic<bool> debugEnable{false};
  std::atomic<uint32_t> sessionTimeoutSecs{30};
  std::atomic<uint32_t> reportStrategy{3};
  std::atomic<uint32_t> maxStoreEventCount{1024};
  std::atomic<uint32_t> maxLoadEventCount{30};
  std::atomic<uint32_t> minBatchReportCount{30};
  std::atomic<uint32_t> maxSendRetryCount{3};
  std::atomic<uint32_t> sendPeriodMinutes{1440};
  std::atomic<uint32_t> maxParallelTimingEvents{1024};
  std::atomic<bool> smartReporting{true};
  std::atomic<bool> autoExceptionCaught{true};
  std::atomic<uint32_t> maxReportEventLength{4096};

  // The access id is set and an app key is present (" appID is not inited" logged for id 0).
  bool isStarted() const;

  // The standard user defaults, written out at once.
  static void saveKeyValue(const std::string& key, const std::string& value);
  static std::optional<std::string> loadValueByKey(const std::string& key);

 private:
  std::atomic<uint32_t> appId_{0};
  std::atomic<bool> needRegister_{true};
  // Guards the strings below; mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::optional<std::string> appkey_, account_, deviceToken_;
  // Unlike the optional texts above, the channel has a value from the start, so channel() can
  // return a plain string.
  std::string channel_ = "appstore";
};

// Its channel is separate from YrkConfig's and has no default: setting one leaves the other
// unchanged.
class YrkSetting {
 public:
  static YrkSetting& getInstance();
  static void resetForTesting();

  std::optional<std::string> Channel() const;
  void setChannel(std::optional<std::string> channel);
  std::optional<std::string> GameServer() const;
  void setGameServer(std::optional<std::string> gameServer);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> channel_, gameServer_;
};

// Has no data members, so it needs no mutex of its own and keeps no cached copy of what it loads.
class YrkStore {
 public:
  // Each value has its own keychain item and a key inside that item's dictionary. Changing either
  // string would make values saved earlier unreadable.
  static constexpr const char* kTokenItem = "yrkpush.com.jy.yrk.sdk.token";
  static constexpr const char* kTokenKey = "yrktoken";
  static constexpr const char* kAppKeyItem = "yrkpush.com.jy.yrk.sdk.appkey";
  static constexpr const char* kAppKeyKey = "yrkappkey";
  static constexpr const char* kRegisteredItem = "yrkpush.com.jy.yrk.sdk.registered";
  static constexpr const char* kRegisteredKey = "yrkdevicetokenregistered";
  static constexpr const char* kRetryItem = "yrkpush.com.jy.yrk.sdk.registered.retrynum";
  static constexpr const char* kRetryKey = "yrkdevicetokenretrynum";
  static constexpr const char* kSimulatorToken = "d3a08e5f17c94b26e0f5a9c3b81d74e62c0a95f3e7b41d8c06f2a9e5d37b1c48";

  static YrkStore& getInstance();

  std::optional<std::string> getLocalToken();
  void saveToken(const std::optional<std::string>& token);
  void delToken();
  std::optional<std::string> getLocalAppKey();
  void saveAppKey(const std::optional<std::string>& key);
  bool ifDeviceTokenRegistered();
  void saveDeviceTokenRegistered();
  // The count is stored as decimal text, so 5 is saved as "5" and parsed back; 0 when nothing is
  // stored.
  int64_t getDeviceTokenRetryNum();
  void saveDeviceTokenRetryNum(int64_t number);
  // Gives no id in any case, so callers must handle nullopt.
  std::optional<std::string> getLocalDeviceID() { return std::nullopt; }
};

}  // namespace yrk
