/*
 * Supplies JSON, gzip, digest, time and device facts, mostly through static functions over the
 * platform layer. The environment record is the exception: the constructor fills it once, so
 * getEnv() keeps the values of that moment while the static getters ask the platform on each call.
 * Failures come back as values (empty text, nullopt, -1 or a descriptive text), so callers must
 * test what they receive.
 */
#include "push/YrkHelper.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/compress/Gzip.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/NetworkInterfaces.h"
#include "platform/dispatch/Clock.h"
#include "push/YrkLog.h"
#include "push/YrkPushSettings.h"

namespace yrk {

YrkHelper& YrkHelper::getInstance() {
  static YrkHelper helper;
  return helper;
}

YrkHelper::YrkHelper() {
  const auto profile = platform::Device::profile();
  env_.platform = profile.systemName;
  env_.os_version = profile.systemVersion;
  env_.language = profile.preferredLanguages.empty() ? "" : profile.preferredLanguages.front();
  // Size times scale, printed without decimals: 375 by 667 at scale 2 gives "750x1334".
  env_.resolution =
      format("%.fx%.f", profile.screen.width * profile.screen.scale, profile.screen.height * profile.screen.scale);
  if (profile.carrier) {
    // Country code, then network code: "460" and "01" give "46001". Without a carrier the field
    // stays empty.
    env_.mccmnc = profile.carrier->mobileCountryCode.value_or("") + profile.carrier->mobileNetworkCode.value_or("");
  }
  // Only the TZ variable is consulted; when it is unset the field stays empty.
  if (const char* tz = std::getenv("TZ")) env_.timezone = tz;
  const auto bundle = platform::Bundle::main();
  env_.app_name = bundle.identifier.value_or("");
  env_.app_version = getAppVersion();
  env_.devicename = profile.machine;
  env_.modulename = profile.model;
  env_.ifv = profile.identifierForVendor;
}

std::string YrkHelper::getJson(const platform::Json& value) {
  if (!value.isObject() && !value.isArray()) {
    log("error json format");
    return {};
  }
  return value.dump();
}

std::optional<platform::Json> YrkHelper::json2Obj(const std::string& text) {
  auto parsed = platform::Json::tryParse(text);
  // Text that does not parse leaves without a log entry. A lone scalar such as 5 does parse, but
  // falls through to the last log line and nullopt.
  if (!parsed) return std::nullopt;
  log("Successfully deserialized...");
  if (parsed->isObject()) {
    log("Dersialized JSON Dictionary = %s", parsed->dump().c_str());
    return parsed;
  }
  if (parsed->isArray()) {
    log("Dersialized JSON Array = %s", parsed->dump().c_str());
    return parsed;
  }
  log("An error happened while deserializing the JSON data.");
  return std::nullopt;
}

std::string YrkHelper::DeviceTypeName() { return platform::Device::machine(); }

bool YrkHelper::IsSimulatorDevice() {
  const std::string m = DeviceTypeName();
  return m == "x86_64" || m == "i386" || m == "i586";
}

std::string YrkHelper::getAppVersion() {
  const auto bundle = platform::Bundle::main();
  if (bundle.shortVersion) return *bundle.shortVersion;
  if (bundle.version) return *bundle.version;
  return "unknown";
}

std::map<std::string, std::string> YrkHelper::fetchSSIDInfo() {
  auto wifi = platform::Device::currentWifiNetwork();
  // Both keys are present in every case. A network whose BSSID is unknown still reports its SSID.
  return {{"SSID", wifi ? wifi->ssid : "Not Found"}, {"BSSID", wifi && wifi->bssid ? *wifi->bssid : "Not Found"}};
}

std::string YrkHelper::md5(const std::string& text) {
  const auto digest = platform::md5(std::string_view(text.c_str(), std::strlen(text.c_str())));
  std::string out;
  out.reserve(32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : digest) {
    // High half first, so byte 0x3F becomes "3f" and the 16 digest bytes fill the 32 reserved
    // characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string YrkHelper::getCurrentTime() { return timeToStr(platform::wallClockNow()); }

std::string YrkHelper::timeToStr(Time time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // Writes into the local tm, whereas localtime would share one static buffer between threads.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<YrkHelper::Time> YrkHelper::strToTime(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // The whole text must match: a "Z" after the seconds leaves `end` on that letter and gives
  // nullopt.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // Lets mktime work out whether daylight saving applies. The zero left by the initializer would
  // declare standard time and shift summer times.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime reports failure as -1, so the second just before the epoch, which has the same value,
  // also gives nullopt.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

int32_t YrkHelper::secondsBetweenTimes(Time start, Time end) {
  // A 32-bit count of seconds spans about 68 years in either direction.
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(end - start).count());
}

std::string YrkHelper::getLanguage() {
  const auto languages = platform::Device::preferredLanguages();
  return languages.empty() ? std::string() : languages.front();
}

int YrkHelper::GZip(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  // `out` is tested here because the next line dereferences it.
  if (in.empty() || out == nullptr) return -1;
  return platform::gzipCompress(in, *out) ? 0 : -1;
}

int YrkHelper::GUnzip(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  if (in.empty() || out == nullptr) return -1;
  // The limit is read on each call and applies to the unpacked bytes, not to the size of `in`.
  const auto result = platform::gunzipBounded(in, YrkPushSettings::current().maxGunzipBytes, *out);
  switch (result.status) {
    case platform::GunzipStatus::Ok: return 0;
    case platform::GunzipStatus::InitFailed: log("Failed to init gunzip."); return -1;
    case platform::GunzipStatus::EndFailed: log("Gunzip inflateEnd failed."); return -1;
    default: log("Gunzip failed with status == %d", result.zlibCode); return -1;
  }
}

bool YrkHelper::isWiFiAvailable() {
  for (const auto& i : platform::networkInterfaces()) {
    // The first interface with this name decides. Without an IPv4 address it gives false, even if
    // other interfaces have one; an address alone does not prove that a network is reachable.
    if (i.name == kWifiInterface) return i.ipv4Address.has_value() && !i.loopback;
  }
  return false;
}

std::string YrkHelper::getMacAddress() {
  // Holds for the case that no interface has the name; it is replaced below when the interface
  // exists but has no hardware address. The text is returned as well as logged, so a non-empty
  // result is not proof of an address.
  std::string failure = "if_nametoindex failure";
  for (const auto& i : platform::networkInterfaces()) {
    if (i.name != kWifiInterface) continue;
    if (i.hardwareAddress) {
      const auto& a = *i.hardwareAddress;
      return format("%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    failure = "sysctl msgBuffer failure";
    break;
  }
  log("Error: %s", failure.c_str());
  return failure;
}

}  // namespace yrk
