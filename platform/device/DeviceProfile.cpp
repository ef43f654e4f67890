/*
 * Answers questions about the device by trying sources in order: a test override first, then the
 * system or a setting, then a built-in default. Nothing is cached here, so a changed override,
 * setting or display size shows on the next call. Overrides and display size share one mutex and
 * are copied out under it. The idiom also picks the defaults for machine, model and screen, which
 * keeps those consistent with each other, and profile() gathers the answers into one value.
 */
#include "platform/device/DeviceProfile.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/device/BundleInfo.h"
#include "platform/device/VendorIdentifier.h"
#include "platform/settings/Settings.h"

namespace platform {
namespace {

constexpr size_t kMaxLocaleLength = 256;

std::mutex gMutex;
DeviceOverrides gOverrides;
std::optional<Screen> gDisplay;

// Returns a copy so the lock is released before a getter goes on. Getters call one another, as
// machine() calls idiom(), and the mutex is not recursive, so holding it across such a call would
// deadlock.
DeviceOverrides overrides() {
  std::lock_guard lock(gMutex);
  return gOverrides;
}

std::optional<Screen> display() {
  std::lock_guard lock(gMutex);
  return gDisplay;
}

// The screen of the setting, and whether the display (when there is one) shows it upright or on its
// side: a window larger than its display cannot be drawn, nor reached by the person.
struct ScreenSetting {
  std::string value;
  Screen screen;
  bool shown = true;
};

// Gives nullopt both for an unset setting and for one that does not parse. With no display, shown
// keeps its initial true. On a 600x400 display, 320x568 fails upright (568 > 400) but fits on its
// side (568 <= 600, 320 <= 400), so it is shown.
std::optional<ScreenSetting> screenSetting() {
  const auto value = setting("KUILE_DEVICE_SCREEN");
  if (!value) return std::nullopt;
  const auto parsed = forms::screen(*value);
  if (!parsed) return std::nullopt;
  ScreenSetting out{*value, Screen{parsed->width, parsed->height, parsed->scale}};
  if (const auto d = display()) {
    const auto fits = [&](double w, double h) { return w <= d->width && h <= d->height; };
    out.shown = fits(out.screen.width, out.screen.height) || fits(out.screen.height, out.screen.width);
  }
  return out;
}

// Goes through an integer because to_string on a double would print "1024.000000"; any fraction is
// dropped.
std::string points(double v) { return std::to_string(static_cast<long long>(v)); }

// A locale variable: set, not empty, not over-long and free of control characters.
std::optional<std::string> localeVariable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  if (text.empty() || text.size() > kMaxLocaleLength) return std::nullopt;
  // The bytes are taken as unsigned so that those of 0x80 and above pass; as a signed char they
  // would be negative and count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  return std::string(text);
}

std::string systemNameFromUname() {
  utsname u{};
  if (::uname(&u) != 0 || u.sysname[0] == '\0') return "Linux";
  return u.sysname;
}

}  // namespace

std::optional<std::string> languageFromLocale(std::string_view locale) {
  // Cuts the encoding and modifier first, so "pt_BR.UTF-8" becomes "pt_BR", then splits into "pt"
  // and "BR", and yields "pt".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  const size_t sep = locale.find_first_of("_-");
  std::string lang(locale.substr(0, sep));
  // Without the npos check, sep + 1 would wrap to 0 and a bare "zh" would get "zh" as its region.
  const std::string region(sep == std::string_view::npos ? std::string_view{} : locale.substr(sep + 1));
  if (lang.size() < 2 || lang.size() > 3) return std::nullopt;
  for (char& c : lang) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  if (lang == "zh") {
    // The message tables key Chinese by script, not by region.
    if (region == "TW" || region == "HK" || region == "MO" || region == "Hant") return "zh-Hant";
    // Any other region lands here, and so does none at all: "zh_CN", "zh_SG" and "zh" alike.
    return "zh-Hans";
  }
  return lang;
}

std::string Device::machine() {
  if (auto o = overrides().machine) return *o;
  if (auto s = setting("KUILE_DEVICE_MACHINE")) return *s;
  return idiom() == UserInterfaceIdiom::Pad ? "iPad3,4" : "iPhone5,2";
}

std::string Device::model() {
  if (auto o = overrides().model) return *o;
  if (auto s = setting("KUILE_DEVICE_MODEL")) return *s;
  return idiom() == UserInterfaceIdiom::Pad ? "iPad" : "iPhone";
}

std::string Device::systemName() {
  if (auto o = overrides().systemName) return *o;
  return systemNameFromUname();
}

std::string Device::systemVersion() {
  if (auto o = overrides().systemVersion) return *o;
  if (auto s = setting("KUILE_DEVICE_SYSTEM_VERSION")) return *s;
  return "9.0";
}

std::string Device::name() {
  if (auto o = overrides().name) return *o;
  char buf[256] = {};
  // The last byte is kept out of the call and stays zero, so the text is terminated even if a long
  // host name was cut without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

std::optional<std::string> Device::identifierForVendor() {
  const DeviceOverrides o = overrides();
  // The check and the value come from the same copy, so an override cleared by another thread in
  // between cannot leave value() with nothing to read.
  if (o.identifierForVendor.isOverridden()) return o.identifierForVendor.value();
  return loadVendorIdentifier(vendorOfBundle(Bundle::main().identifier));
}

// Touches only the stored identifier; while an override is set, identifierForVendor() goes on
// returning that.
bool Device::resetVendorIdentifier() { return forgetVendorIdentifier(vendorOfBundle(Bundle::main().identifier)); }

std::optional<HardwareAddress> Device::hardwareAddress() {
  const DeviceOverrides o = overrides();
  if (o.hardwareAddress.isOverridden()) return o.hardwareAddress.value();
  // A real interface wins over the setting, which counts only where none is found.
  if (auto hw = firstHardwareAddress()) return hw;
  if (auto s = setting("KUILE_DEVICE_HARDWARE_ADDRESS")) return parseHardwareAddress(*s);
  return std::nullopt;
}

std::optional<Carrier> Device::carrier() {
  const DeviceOverrides o = overrides();
  if (o.carrier.isOverridden()) return o.carrier.value();
  Carrier c;
  c.carrierName = setting("KUILE_DEVICE_CARRIER_NAME");
  c.mobileCountryCode = setting("KUILE_DEVICE_CARRIER_MCC");
  c.mobileNetworkCode = setting("KUILE_DEVICE_CARRIER_MNC");
  // One part is enough for a carrier; the parts not set stay nullopt.
  if (!c.carrierName && !c.mobileCountryCode && !c.mobileNetworkCode) return std::nullopt;
  return c;
}

std::vector<std::string> Device::preferredLanguages() {
  // An empty override list is passed over, which keeps the result from ever being empty.
  if (auto o = overrides().preferredLanguages; o && !o->empty()) return *o;
  // The precedence the C library gives these variables for messages.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An empty or over-long variable counts as unset and the next is tried: with LC_ALL empty and
    // LANG "zh_TW" the answer is "zh-Hant", but with LC_ALL "C" it is "en".
    if (auto s = localeVariable(var)) {
      if (auto lang = languageFromLocale(*s)) return {*lang};
      break;  // a set but unusable variable ("C") hides the later ones, as it does for the C library
    }
  }
  return {"en"};
}

Screen Device::screen() {
  if (auto o = overrides().screen) return *o;
  if (const auto s = screenSetting(); s && s->shown) return s->screen;
  return idiom() == UserInterfaceIdiom::Pad ? Screen{768, 1024, 2} : Screen{320, 568, 2};
}

void Device::setDisplaySize(std::optional<Screen> size) {
  std::lock_guard lock(gMutex);
  gDisplay = size;
}

std::optional<std::string> Device::screenProblem() {
  const auto s = screenSetting();
  const auto d = display();
  // The display is read a second time here and may have been cleared since screenSetting() looked,
  // so it is checked before its size is used.
  if (!s || s->shown || !d) return std::nullopt;
  const SettingRule& rule = settingRule("KUILE_DEVICE_SCREEN");
  return std::string(rule.name) + "=" + quotedSettingValue(s->value) + " is larger than the display (" +
         points(d->width) + "x" + points(d->height) + ") upright and on its side; " + std::string(rule.instead);
}

UserInterfaceIdiom Device::idiom() {
  if (auto o = overrides().idiom) return *o;
  if (auto s = setting("KUILE_DEVICE_IDIOM")) {
    // Every value other than "pad" ends as Phone.
    if (*s == "pad") return UserInterfaceIdiom::Pad;
  }
  return UserInterfaceIdiom::Phone;
}

std::optional<WifiNetwork> Device::currentWifiNetwork() {
  const DeviceOverrides o = overrides();
  if (o.currentWifiNetwork.isOverridden()) return o.currentWifiNetwork.value();
  auto ssid = setting("KUILE_DEVICE_WIFI_SSID");
  // The network name is required; a station address set without it is ignored.
  if (!ssid) return std::nullopt;
  WifiNetwork w{*ssid, std::nullopt};
  w.bssid = setting("KUILE_DEVICE_WIFI_BSSID");
  return w;
}

// Each getter takes its own copy of the overrides, so a change made by another thread midway can
// show in the later fields only.
DeviceProfile Device::profile() {
  DeviceProfile p;
  p.machine = machine();
  p.model = model();
  p.systemName = systemName();
  p.systemVersion = systemVersion();
  p.name = name();
  p.identifierForVendor = identifierForVendor();
  p.hardwareAddress = hardwareAddress();
  p.carrier = carrier();
  p.preferredLanguages = preferredLanguages();
  p.screen = screen();
  p.idiom = idiom();
  p.currentWifiNetwork = currentWifiNetwork();
  return p;
}

void Device::setOverridesForTesting(DeviceOverrides o) {
  std::lock_guard lock(gMutex);
  gOverrides = std::move(o);
}

DeviceOverrides Device::overridesForTesting() { return overrides(); }

// The display size is left as it is; only setDisplaySize changes it.
void Device::resetForTesting() {
  std::lock_guard lock(gMutex);
  gOverrides = DeviceOverrides{};
}

}  // namespace platform
