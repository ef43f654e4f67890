#pragma once
// The push client's public interface (class operations, called on the main thread) and the device
// token's text form (`YrkDevice`). Nothing works before startApp (or the game-SDK form) gave an
// access id and a key; the registration calls then still answer the stored token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/Application.h"
#include "platform/app/LocalNotifications.h"
#include "platform/json/Json.h"

namespace yrk {

using YrkCallback = std::function<void()>;

class YrkDevice {
 public:
  static YrkDevice& getInstance();
  // Lower-case hex text of the token; a different stored token is unregistered first (only when
  // the client is started), then the new one is stored. nullopt for no data.
  std::optional<std::string> getDeviceToken(const std::optional<std::vector<uint8_t>>& token);
  std::optional<std::string> getLocalDeviceToken();
  std::string getDeviceTokenErrorInfo(const std::string& localizedDescription) { return localizedDescription; }
};

class YrkPush {
 public:
  static constexpr const char* kLastAccessIdKey = "LastAccessID";
  static constexpr const char* kLaunchRemoteNotificationKey = "UIApplicationLaunchOptionsRemoteNotificationKey";

  static void startApp(uint32_t accessId, const std::string& appKey);
  // Maps a game-SDK app id to an access id; false (client left unstarted) for an id of no range.
  static bool startAppForZVDK(uint32_t gameAppId, const std::string& appKey);
  // The access id a game-SDK app id maps to, or nullopt.
  static std::optional<uint32_t> mapGameAppId(uint32_t gameAppId);
  static void setAccount(const std::optional<std::string>& account);
  static std::optional<std::string> getDeviceToken(const std::optional<std::vector<uint8_t>>& token);

  static std::optional<std::string> registerDevice(const std::optional<std::vector<uint8_t>>& token,
                                                   YrkCallback success, YrkCallback error);
  static std::optional<std::string> registerDevice(const std::optional<std::vector<uint8_t>>& token) {
    return registerDevice(token, nullptr, nullptr);
  }
  static std::optional<std::string> registerDeviceStr(const std::string& token);

  static void unRegisterDevice(YrkCallback success, YrkCallback error);
  static void unRegisterDevice() { unRegisterDevice(nullptr, nullptr); }
  static void setTag(const std::string& tag, YrkCallback success = nullptr, YrkCallback error = nullptr);
  static void delTag(const std::string& tag, YrkCallback success = nullptr, YrkCallback error = nullptr);

  // Click reports from a notification payload (a map whose "yrk" map holds "bid" and "ts").
  static void handleReceiveNotification(const std::optional<platform::Json>& payload, YrkCallback success,
                                        YrkCallback error, YrkCallback completion);
  static void handleReceiveNotification(const std::optional<platform::Json>& payload,
                                        YrkCallback completion = nullptr) {
    handleReceiveNotification(payload, nullptr, nullptr, std::move(completion));
  }
  // Launch options: a map that may hold the remote notification under kLaunchRemoteNotificationKey.
  static void handleLaunching(const std::optional<platform::Json>& options, YrkCallback success = nullptr,
                              YrkCallback error = nullptr);
  // The "bid" value as it stands (text or number), "0" when absent.
  static platform::Json getBid(const std::optional<platform::Json>& payload);

  static void initForReregister(YrkCallback callback);
  static bool isUnRegisterStatus();
  static std::string registerError(const std::string& localizedDescription);
  static uint32_t getAccessID();

  // Schedules a local notification in the device's time zone with the default sound; the action
  // text goes through the app's string table; a badge of -1 leaves the badge alone.
  static void localNotification(std::chrono::system_clock::time_point fireDate, const std::string& alertBody,
                                int64_t badge, const std::string& alertAction,
                                const std::map<std::string, std::string>& userInfo);
  // While the app is active, shows an arrived notification holding `value` under `key` as an alert.
  static void localNotificationAtFrontEnd(const std::optional<platform::LocalNotification>& notification,
                                          const std::string& key, const std::string& value);
  static void delLocalNotification(const std::string& key, const std::string& value);
  static void delLocalNotification(uint64_t notificationId);
  static void clearLocalNotifications();

 private:
  static std::optional<std::string> registerToken(const std::string& token, const std::optional<std::string>& stored,
                                                  bool fromText, YrkCallback success, YrkCallback error);
  static void startClick(const platform::Json& yrk, uint32_t type, YrkCallback success, YrkCallback error);
};

}  // namespace yrk
