#pragma once
// What the app may know about the device it runs on. Each fact comes from Linux where Linux has
// the true value, else from a setting (an environment variable), else from the default below;
// tests override any fact in-process with DeviceOverrides.
//
// fact                 source                                     default when the setting is unset
// machine              KUILE_DEVICE_MACHINE                       "iPhone5,2" (phone), "iPad3,4" (pad)
// model                KUILE_DEVICE_MODEL                         "iPhone" (phone), "iPad" (pad)
// systemName           uname sysname                              "Linux" when uname fails
// systemVersion        KUILE_DEVICE_SYSTEM_VERSION (digits, dots) "9.0"
// name                 the host name                              "localhost" when it cannot be read
// identifierForVendor  AppFolders::shared()/device/vendor/<vendor> made on first use (random UUID)
// hardwareAddress      first non-loopback interface, else         absent
//                      KUILE_DEVICE_HARDWARE_ADDRESS
// carrier              KUILE_DEVICE_CARRIER_NAME, _MCC, _MNC      absent (no SIM)
// preferredLanguages   LC_ALL, else LC_MESSAGES, else LANG        ["en"]
// screen               KUILE_DEVICE_SCREEN "WxH@S" (points)       320x568@2 (phone), 768x1024@2 (pad)
// idiom                KUILE_DEVICE_IDIOM "phone" or "pad"        phone
// currentWifiNetwork   KUILE_DEVICE_WIFI_SSID, _WIFI_BSSID        absent
//
// On the desktop the screen is a window on a display: a screen set that the display shows in neither
// orientation (see setDisplaySize) is refused as a bad value, and the default applies.
//
// The system version is a setting rather than the kernel's release: callers compare it with the
// phone system's version numbers (6, 7, 8), which a kernel release does not answer.
// Settings that do not parse are ignored, so the default applies.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/NetworkInterfaces.h"

namespace platform {

enum class UserInterfaceIdiom { Unspecified, Phone, Pad };

struct Screen {
  double width = 0;   // points
  double height = 0;  // points
  double scale = 1;   // pixels per point
};

struct Carrier {
  std::optional<std::string> carrierName;
  std::optional<std::string> mobileCountryCode;  // 3 digits
  std::optional<std::string> mobileNetworkCode;  // 2 or 3 digits
};

struct WifiNetwork {
  std::string ssid;
  std::optional<std::string> bssid;  // station address, "aa:bb:cc:dd:ee:ff"
};

struct DeviceProfile {
  std::string machine;
  std::string model;
  std::string systemName;
  std::string systemVersion;
  std::string name;
  std::optional<std::string> identifierForVendor;  // upper-case UUID text, 36 characters
  std::optional<HardwareAddress> hardwareAddress;
  std::optional<Carrier> carrier;
  std::vector<std::string> preferredLanguages;  // never empty; "zh-Hans", "zh-Hant", "en", ...
  Screen screen;
  UserInterfaceIdiom idiom = UserInterfaceIdiom::Phone;
  std::optional<WifiNetwork> currentWifiNetwork;
};

// A test value for a fact that may itself be absent: not overridden, overridden with a value, or
// overridden to absent.
template <class T>
class Overridable {
 public:
  Overridable& operator=(T value) {
    state_ = std::optional<T>(std::move(value));
    return *this;
  }
  void setAbsent() { state_ = std::optional<T>(); }
  void clear() { state_.reset(); }
  bool isOverridden() const { return state_.has_value(); }
  const std::optional<T>& value() const { return *state_; }  // only when isOverridden()

 private:
  std::optional<std::optional<T>> state_;
};

// Every field left unset keeps the system's or the setting's value.
struct DeviceOverrides {
  std::optional<std::string> machine;
  std::optional<std::string> model;
  std::optional<std::string> systemName;
  std::optional<std::string> systemVersion;
  std::optional<std::string> name;
  Overridable<std::string> identifierForVendor;
  Overridable<HardwareAddress> hardwareAddress;
  Overridable<Carrier> carrier;
  std::optional<std::vector<std::string>> preferredLanguages;
  std::optional<Screen> screen;
  std::optional<UserInterfaceIdiom> idiom;
  Overridable<WifiNetwork> currentWifiNetwork;
};

class Device {
 public:
  static DeviceProfile profile();

  static std::string machine();
  static std::string model();
  static std::string systemName();
  static std::string systemVersion();
  static std::string name();
  // Stable for all apps of one vendor (the bundle identifier without its last part) on this
  // machine, across processes and wiped homes. Absent only when overridden so, or when no id
  // could be made or stored.
  static std::optional<std::string> identifierForVendor();
  static std::optional<HardwareAddress> hardwareAddress();
  static std::optional<Carrier> carrier();
  static std::vector<std::string> preferredLanguages();
  static Screen screen();
  static UserInterfaceIdiom idiom();
  static std::optional<WifiNetwork> currentWifiNetwork();

  // The size, in points, of the display the app's window opens on; the desktop engine sets it,
  // headless there is none (nullopt), and every screen of the setting's form is taken.
  static void setDisplaySize(std::optional<Screen> display);
  // Why KUILE_DEVICE_SCREEN, though of its form, is not the screen: it fits the display in neither
  // orientation. The sentence names the setting, its value and what is used instead; nullopt when
  // the setting is unset, not of its form (the settings' own check says so) or used.
  static std::optional<std::string> screenProblem();

  // Forgets the stored vendor identifier, as removing every app of the vendor would: the next
  // read makes a new one. False when the stored one could not be removed.
  static bool resetVendorIdentifier();

  static void setOverridesForTesting(DeviceOverrides overrides);
  static DeviceOverrides overridesForTesting();
  static void resetForTesting();  // drops every override
};

// "zh_CN.UTF-8" -> "zh-Hans", "zh_TW" -> "zh-Hant", "en_US.UTF-8" -> "en"; nullopt for "C",
// "POSIX" and anything that is not a locale name.
std::optional<std::string> languageFromLocale(std::string_view locale);

}  // namespace platform
