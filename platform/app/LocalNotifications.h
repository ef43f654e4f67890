#pragma once
// The system's scheduling of local notifications and its remote-notification registration, as
// the app sees them: notifications are kept in a list of the process (the desktop shows none;
// tests and the console read the list), and the remote registration is a flag.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ScheduledNotification {
  uint64_t id = 0;  // given when scheduled
  std::optional<std::chrono::system_clock::time_point> fireDate;
  std::optional<std::string> timeZone;
  std::optional<std::string> alertBody;
  std::optional<std::string> alertAction;
  std::optional<std::string> soundName;  // kDefaultNotificationSound for the default sound
  std::optional<int64_t> applicationIconBadgeNumber;
  std::map<std::string, std::string> userInfo;
};

inline constexpr const char* kDefaultNotificationSound = "UILocalNotificationDefaultSoundName";

class LocalNotifications {
 public:
  // Returns the id the notification was given.
  static uint64_t schedule(ScheduledNotification notification);
  static std::vector<ScheduledNotification> scheduled();
  static void cancel(uint64_t id);
  static void cancelAll();

  // The system time zone's name ("TZ", else "/etc/timezone", else "UTC").
  static std::string defaultTimeZone();

  static bool isRegisteredForRemoteNotifications();
  static void registerForRemoteNotifications();
  static void unregisterForRemoteNotifications();

  static void resetForTesting();
};

}  // namespace platform
