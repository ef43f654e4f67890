#pragma once
// Every KUILE_* setting the app reads, in one table: its name, the file that uses it, the form its
// value takes and what a value that does not read does. Code reads a setting only through
// `setting()`, which answers its value when it reads and nothing otherwise (the caller then keeps its
// own value), and the program's start says once, through `settingProblems()`, which settings did not
// read, with their values and what is used instead, or stops when what would be used instead sends
// the user's data somewhere they did not point it.
//
// A setting that is empty counts as unset, but for the home and the shared folder: an empty one of
// those is a mistake, never a reason to run in the user's own data folder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings/SettingForms.h"

namespace platform {

// The forms of platform/settings/SettingForms.h, one a setting.
enum class SettingForm {
  Path,
  Folder,
  Text,
  Token,
  Number32,
  Port,
  Host,
  HostPort,
  HttpOrigin,
  HttpUrl,
  Seconds,
  UncompressedPointHex,
  CompressedPointHex,
  ShareKeyHex,
  SchemeName,
  VersionText,
  HardwareAddress,
  CountryCode,
  NetworkCode,
  Screen,
  Idiom,
};

// What a value that does not read does.
enum class WhenBad {
  Fallback,  // the app goes on with its own value, having said so
  Stop,      // the app stops (status 2): its own value would send the user's data elsewhere
};

struct SettingRule {
  std::string_view name;
  std::string_view readBy;  // the file that reads it
  SettingForm form;
  WhenBad whenBad;
  // Fallback: what is used instead, as the end of a sentence ("the push client's own 30 s are used").
  // Stop: where the user's data would go instead ("sign-ins would go to the login library's own servers").
  std::string_view instead;
  // Set together with this one, or neither: one without the other reads as neither.
  std::string_view together = {};
  // Its value is never printed (keys and secrets): a problem names its length instead.
  bool secret = false;
  // Empty is unset (all but the two folders).
  bool emptyIsUnset = true;
};

inline constexpr SettingRule kSettingRules[] = {
    // Folders.
    {"KUILE_HOME",
     "platform/fs/AppFolders.cpp",
     SettingForm::Path,
     WhenBad::Stop,
     "the app would keep its state in the default folder",
     {},
     false,
     false},
    {"KUILE_SHARED",
     "platform/fs/AppFolders.cpp",
     SettingForm::Path,
     WhenBad::Stop,
     "the app would share its state through the default folder",
     {},
     false,
     false},
    {"KUILE_RESOURCES", "platform/app/AppResources.cpp", SettingForm::Folder, WhenBad::Fallback,
     "resources are looked up in the program's folder"},
    // Login.
    {"KUILE_LOGIN_APP_ID", "app/AppSettings.cpp", SettingForm::Number32, WhenBad::Fallback,
     "the built-in login app id is used"},
    {"KUILE_LOGIN_SERVER", "app/AppSettings.cpp", SettingForm::HostPort, WhenBad::Stop,
     "sign-ins would go to the login library's own servers"},
    {"KUILE_LOGIN_SERVER_KEY", "app/AppSettings.cpp", SettingForm::UncompressedPointHex, WhenBad::Stop,
     "sign-ins would be sealed for the login library's built-in server key"},
    {"KUILE_LOGIN_FALLBACK_PUBLIC_KEY", "app/AppSettings.cpp", SettingForm::CompressedPointHex, WhenBad::Stop,
     "sign-ins would use the login library's built-in fallback keys", "KUILE_LOGIN_FALLBACK_SHARE_KEY"},
    {"KUILE_LOGIN_FALLBACK_SHARE_KEY", "app/AppSettings.cpp", SettingForm::ShareKeyHex, WhenBad::Stop,
     "sign-ins would use the login library's built-in fallback keys", "KUILE_LOGIN_FALLBACK_PUBLIC_KEY", true},
    {"KUILE_LOGIN_HTTP_PORT", "app/AppSettings.cpp", SettingForm::Port, WhenBad::Stop,
     "sign-ins over HTTP would go to the login library's own port"},
    {"KUILE_LOGIN_TRANSFER_PORT", "app/AppSettings.cpp", SettingForm::Port, WhenBad::Stop,
     "the login library's process report would go to its own port"},
    // Analytics.
    {"KUILE_ANALYTICS_APP_KEY",
     "app/AppSettings.cpp",
     SettingForm::Token,
     WhenBad::Fallback,
     "the built-in analytics app key is used",
     {},
     true},
    {"KUILE_ANALYTICS_REPORT_URL", "app/AnalyticsHooks.cpp", SettingForm::HttpUrl, WhenBad::Stop,
     "usage reports would go to the analytics client's own address"},
    {"KUILE_ANALYTICS_OPENPLATFORM_REPORT_URL", "app/AnalyticsHooks.cpp", SettingForm::HttpUrl, WhenBad::Stop,
     "the open platform's usage reports would go to the analytics client's own address"},
    // Push.
    {"KUILE_PUSH_ACCESS_ID", "app/PushHooks.cpp", SettingForm::Number32, WhenBad::Fallback,
     "the push client is not started", "KUILE_PUSH_APP_KEY"},
    {"KUILE_PUSH_APP_KEY", "app/PushHooks.cpp", SettingForm::Token, WhenBad::Fallback, "the push client is not started",
     "KUILE_PUSH_ACCESS_ID", true},
    {"KUILE_PUSH_HOST", "app/PushHooks.cpp", SettingForm::Host, WhenBad::Stop,
     "the device's registration would go to the push client's own host"},
    {"KUILE_PUSH_PORT", "app/PushHooks.cpp", SettingForm::Port, WhenBad::Stop,
     "the device's registration would go to the push client's own port"},
    {"KUILE_PUSH_TIMEOUT", "app/PushHooks.cpp", SettingForm::Seconds, WhenBad::Fallback,
     "the push client's own 30 seconds are used"},
    // Sharing and the app-to-app bridges.
    {"KUILE_SHARE_APP_KEY",
     "app/AppSettings.cpp",
     SettingForm::Token,
     WhenBad::Fallback,
     "the built-in share app key is used",
     {},
     true},
    {"KUILE_MESSENGER_APP_ID", "app/AppSettings.cpp", SettingForm::Number32, WhenBad::Fallback,
     "the bundle's messenger app id is used"},
    {"KUILE_MESSENGER_APP_KEY",
     "app/AppSettings.cpp",
     SettingForm::Token,
     WhenBad::Fallback,
     "the built-in messenger app key is used",
     {},
     true},
    {"KUILE_CHAT_APP_ID", "app/AppSettings.cpp", SettingForm::SchemeName, WhenBad::Fallback,
     "the bundle's chat app id is used"},
    {"KUILE_CHAT_APP_SECRET",
     "app/AppSettings.cpp",
     SettingForm::Token,
     WhenBad::Fallback,
     "the built-in chat app secret is used",
     {},
     true},
    {"KUILE_MICROBLOG_APP_KEY",
     "app/AppSettings.cpp",
     SettingForm::Token,
     WhenBad::Fallback,
     "the built-in microblog app key is used",
     {},
     true},
    {"KUILE_MICROBLOG_APP_SECRET",
     "app/AppSettings.cpp",
     SettingForm::Token,
     WhenBad::Fallback,
     "the built-in microblog app secret is used",
     {},
     true},
    {"KUILE_MICROBLOG_REDIRECT_URI", "app/AppSettings.cpp", SettingForm::HttpUrl, WhenBad::Stop,
     "the microblog's sign-in would hand its answer to the built-in address"},
    // The open platform.
    {"KUILE_OPENPLATFORM_API_HOST", "openplatform/net/OpenPlatformSettings.cpp", SettingForm::HttpOrigin, WhenBad::Stop,
     "the open platform's web API calls would go to its own host"},
    {"KUILE_OPENPLATFORM_CGI_HOST", "openplatform/net/OpenPlatformSettings.cpp", SettingForm::HttpOrigin, WhenBad::Stop,
     "the open platform's policy requests would go to its own host"},
    {"KUILE_OPENPLATFORM_REPORT_HOST", "openplatform/net/OpenPlatformSettings.cpp", SettingForm::HttpOrigin,
     WhenBad::Stop, "the open platform's action reports would go to its own host"},
    {"KUILE_OPENPLATFORM_WEB_HOST", "openplatform/VornexOAuth.cpp", SettingForm::Host, WhenBad::Stop,
     "the open platform's sign-in would hand its answer to its own web host"},
    // The device the app believes it runs on, where Linux has no true value.
    {"KUILE_DEVICE_MACHINE", "platform/device/DeviceProfile.cpp", SettingForm::Text, WhenBad::Fallback,
     "the machine name of the device's kind is used"},
    {"KUILE_DEVICE_MODEL", "platform/device/DeviceProfile.cpp", SettingForm::Text, WhenBad::Fallback,
     "the model of the device's kind is used"},
    {"KUILE_DEVICE_SYSTEM_VERSION", "platform/device/DeviceProfile.cpp", SettingForm::VersionText, WhenBad::Fallback,
     "the system version 9.0 is used"},
    {"KUILE_DEVICE_HARDWARE_ADDRESS", "platform/device/DeviceProfile.cpp", SettingForm::HardwareAddress,
     WhenBad::Fallback, "the device has no hardware address unless an interface has one"},
    {"KUILE_DEVICE_CARRIER_NAME", "platform/device/DeviceProfile.cpp", SettingForm::Text, WhenBad::Fallback,
     "the carrier has no name"},
    {"KUILE_DEVICE_CARRIER_MCC", "platform/device/DeviceProfile.cpp", SettingForm::CountryCode, WhenBad::Fallback,
     "the carrier has no country code"},
    {"KUILE_DEVICE_CARRIER_MNC", "platform/device/DeviceProfile.cpp", SettingForm::NetworkCode, WhenBad::Fallback,
     "the carrier has no network code"},
    {"KUILE_DEVICE_SCREEN", "platform/device/DeviceProfile.cpp", SettingForm::Screen, WhenBad::Fallback,
     "the screen of the device's kind is used"},
    {"KUILE_DEVICE_IDIOM", "platform/device/DeviceProfile.cpp", SettingForm::Idiom, WhenBad::Fallback,
     "the device is a phone"},
    {"KUILE_DEVICE_WIFI_SSID", "platform/device/DeviceProfile.cpp", SettingForm::Text, WhenBad::Fallback,
     "the device is on no Wi-Fi network"},
    {"KUILE_DEVICE_WIFI_BSSID", "platform/device/DeviceProfile.cpp", SettingForm::HardwareAddress, WhenBad::Fallback,
     "the Wi-Fi network has no BSSID"},
};

namespace detail {
consteval bool isSettingName(std::string_view name) {
  for (const SettingRule& rule : kSettingRules) {
    if (rule.name == name) return true;
  }
  return false;
}
}  // namespace detail

// A name of the table, checked when the program is compiled: code cannot read a setting the table
// does not hold.
class SettingName {
 public:
  template <std::size_t N>
  consteval SettingName(const char (&name)[N]) : name_(name, N - 1) {  // NOLINT: implicit on purpose
    if (!detail::isSettingName(name_)) throw "not a setting of platform/settings/Settings.h";
  }
  std::string_view view() const { return name_; }

 private:
  std::string_view name_;
};

const SettingRule& settingRule(SettingName name);
// The form in words, as a problem names it ("a port from 1 to 65535").
std::string_view describeForm(SettingForm form);
// Whether `value` has the form.
bool hasForm(SettingForm form, std::string_view value);

// The setting's value when it is set, not empty (but for the folders) and of its form, and its
// partner too; nothing otherwise.
std::optional<std::string> setting(SettingName name);
// The same, read by its form's reader.
std::optional<uint16_t> portSetting(SettingName name);
std::optional<uint32_t> number32Setting(SettingName name);
std::optional<double> secondsSetting(SettingName name);

struct SettingProblem {
  std::string name;
  std::string sentence;  // for the person who started the program, without the program's name
  bool stops = false;
};
// One problem a setting that is set and does not read, in the table's order. `notUsed` are names
// the program does not read this time (a setting another option stands in for).
std::vector<SettingProblem> settingProblems(std::span<const std::string_view> notUsed = {});

// A setting whose value has its form but that the code using it refuses, as that code says when it
// is handed the value (`user`: "the login library"; `why`: its reason, "a host of at most 31 bytes
// fits its server field"). Named as settingProblems names a value that does not read; it stops the
// program when the setting's own value would send the user's data elsewhere.
SettingProblem refusedSetting(SettingName name, std::string_view user, std::string_view why);

// How a problem shows a value: quoted, cut at 120 bytes, with every control character and every
// byte that is no UTF-8 escaped and the user part of an address masked (platform/text/ShownText.h).
std::string quotedSettingValue(std::string_view value);

}  // namespace platform
