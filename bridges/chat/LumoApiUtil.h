#pragma once
// Small operations the chat bridge's classes share: the system-version and screen tests (both
// cached for the process), property lists in the binary form, the URL forms of the chat app
// ("lumova://app/<app id>/") and of this app's answer scheme ("<app id>://"), installed tests, and
// the interface version the chat app publishes on the pasteboard "lumo_sdk_infomation".
// Caller's thread only; the caches never refresh (resetForTesting does).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/chat/LmoMessage.h"
#include "platform/plist/PlistValue.h"

namespace lumo {

class LumoApiUtil {
 public:
  // System version above 6.9 (its leading number: "7.0.4" reads as 7.0).
  static bool isiOS7plus();
  // The main screen's scale is exactly 2.
  static bool is2xScreen();

  // Any property-list form the platform reads (XML, binary); none for missing or unreadable bytes.
  static std::optional<platform::PlistValue> propertyListFromData(const Bytes& data);
  static std::optional<platform::PlistValue> propertyListFromData(std::span<const uint8_t> data);
  // The binary form; none when the list cannot be written.
  static Bytes dataFromPropertyList(const std::optional<platform::PlistValue>& plist);

  static Text getLumoUrl(const Text& appId);
  static Text getLumoUrl(const Text& appId, const Text& extraUrl);
  static Text getAppUrl(const Text& appId);
  static bool isAppOpenUrl(std::string_view url, const Text& appId);
  // Both ask the system whether "<app id>://" can be opened; this system's call raises nothing,
  // so they answer alike.
  static bool isAppInstalledWithCatchException(const Text& appId);
  static bool isAppInstalledWithoutCatchException(const Text& appId);
  static bool launchApp(const Text& appId);
  static Text getAppUrlWithPlatformId(const Text& appId);
  static Text getAppUrlWithPlatformId(const Text& appId, const Text& otherArgs);
  // The system can open "lumo://".
  static bool isLmoAppSupportApi();
  static Text _internal_getSDKVersion();
  // The published version, else "1.0" when the interface is there, else "".
  static std::string getSDKVersion();

  static void resetForTesting();  // forgets both cached values
};

// Opening and testing URLs by text; false for text that is not a URL.
bool canOpenUrlText(const std::string& url);
bool openUrlText(const std::string& url);

}  // namespace lumo
