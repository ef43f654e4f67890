#pragma once
// The analytics client's process-wide helper: the environment gathered once, the user record
// with its day and version rules, the client's enable flag, and the byte and text tools of the
// upload (RC4, gzip, gunzip) and of the events (hardware address, Wi-Fi facts, compact JSON).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analytics/KwdRecords.h"
#include "platform/json/Json.h"

// Compares version texts with their digit runs as numbers ("1.10" > "1.4.1"): <0, 0, >0.
int compareVersionTexts(std::string_view a, std::string_view b);

// The day and version rules of the user record at `now` (seconds since 1970). True when the
// record changed and must be written back. `openPlatformBuild` selects the smaller build's rule.
bool applyUserRules(KwdUser& user, const std::string& appVersion, uint32_t now, bool openPlatformBuild = false);

class KwdHelper {
 public:
  static constexpr const char* kSdkVersion = "1.4.1";
  static constexpr const char* kWifiInterface = "en0";
  static constexpr const char* kMidKey = "yrkDeviceToken";

  static KwdHelper& getInstance();
  // Forgets the helper; the next getInstance gathers the environment again (tests).
  static void resetForTesting();

  KwdHelper();

  std::shared_ptr<const KwdEnv> getEnv() const;
  void setEnvForTesting(KwdEnv env);

  // The user record after the day and version rules, loading it from the store on first use.
  // Waits on the store's queue: never call it from there (nullopt then, as without a user).
  std::optional<KwdUser> getUser();
  // The record held now, without loading: what events read when they serialise.
  std::optional<KwdUser> currentUser() const;
  // Its type, 0 without a record.
  int32_t currentUserType() const;

  // {"ss": network name, "bs": station address}, both "Not Found" without Wi-Fi information.
  std::string fetchSSIDInfo() const;
  bool checkKwdEnable() const;
  std::string getMid() const;
  void saveMid(const std::string& mid) const;
  // Compact JSON text of an object or array; "" for anything else.
  std::string getJson(const platform::Json& value) const;

  bool KwdEnableFlag() const { return enableFlag_.load(); }
  void setKwdEnableFlag(bool on) { enableFlag_.store(on); }

  // RC4 with the configured key, in place; the same call enciphers and deciphers. False for an empty
  // key or one over 256 bytes (the data is then untouched).
  static bool ChiperRC4(std::span<uint8_t> data);
  static bool ChiperRC4(std::span<uint8_t> data, std::string_view key);
  // gzip stream (window bits 31) of `in`: 0 and `out` set, -1 for empty input or a failure.
  static int GZip(std::span<const uint8_t> in, std::vector<uint8_t>* out);
  // zlib or gzip stream (window bits 47): 0 and `out` set; -1 for empty, damaged or truncated
  // input, or output beyond the configured cap.
  static int GUnzip(std::span<const uint8_t> in, std::vector<uint8_t>* out);
  // "AA:BB:CC:DD:EE:FF" of "en0", else the text of the failure.
  static std::string getMacAddress();
  // The address alone: nullopt on a failure.
  static std::optional<std::string> macAddress();
  static bool isWiFiAvailable();
  // The address events carry, looked up once (an interface list per event is a system call each).
  std::optional<std::string> eventMacAddress() const;
  // What every event reads of the helper, under one lock: environment, user type, address.
  struct EventFacts {
    std::shared_ptr<const KwdEnv> env;
    int32_t userType = 0;
    std::optional<std::string> mac;
  };
  EventFacts eventFacts() const;
  // Advances whenever what eventFacts() gives changes.
  uint64_t eventGeneration() const { return generation_.load(std::memory_order_acquire); }

 private:
  static KwdEnv gatherEnv();

  mutable std::mutex mutex_;
  std::shared_ptr<const KwdEnv> env_;
  std::optional<KwdUser> user_;
  std::optional<std::string> mac_;
  std::atomic<uint64_t> generation_{0};  // advanced under mutex_ with each change of the three above
  std::atomic<bool> enableFlag_{false};
};
