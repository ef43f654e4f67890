#pragma once
// The push client's utilities: the environment record, JSON text, device and app facts, MD5 text,
// local time texts, gzip, the Wi-Fi interface's hardware address and a Wi-Fi test.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/json/Json.h"

namespace yrk {

// Device facts gathered once; read by no operation of the push client.
struct YrkEnv {
  static constexpr const char* kSdkVersion = "2.2.0";
  std::string platform, os_version, language, resolution;
  std::optional<std::string> deviceid;  // always absent
  std::string mccmnc, timezone, app_name, app_version;
  std::string sdk_version = kSdkVersion;
  std::string devicename, modulename;
  std::optional<std::string> ifa;
  std::optional<std::string> ifv;
  bool jailbroken = false;  // no integrity test on this platform
};

class YrkHelper {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr const char* kWifiInterface = "en0";

  static YrkHelper& getInstance();
  YrkHelper();

  const YrkEnv& getEnv() const { return env_; }

  // JSON text of an object or array; "" (and "error json format" logged) for anything else.
  static std::string getJson(const platform::Json& value);
  // An object or array parsed from the text; nullopt otherwise.
  static std::optional<platform::Json> json2Obj(const std::string& text);

  static std::string DeviceTypeName();
  static bool IsSimulatorDevice();
  static std::string getAppVersion();
  // "SSID" and "BSSID" of the current Wi-Fi network, "Not Found" when there is none.
  static std::map<std::string, std::string> fetchSSIDInfo();
  // MD5 of the text's bytes up to the first zero byte, 32 lower-case hex characters.
  static std::string md5(const std::string& text);

  static std::string getCurrentTime();
  // Local time "yyyy-MM-dd HH:mm:ss".
  static std::string timeToStr(Time time);
  static std::optional<Time> strToTime(const std::string& text);
  // end - start in whole seconds, cut toward zero.
  static int32_t secondsBetweenTimes(Time start, Time end);
  static std::string getLanguage();

  // gzip stream of `in`: 0, or -1 for empty input or a failure.
  static int GZip(std::span<const uint8_t> in, std::vector<uint8_t>* out);
  // zlib or gzip stream, output capped by the push settings: 0, or -1.
  static int GUnzip(std::span<const uint8_t> in, std::vector<uint8_t>* out);
  static bool isWiFiAvailable();
  // "AA:BB:CC:DD:EE:FF" of the Wi-Fi interface, else the text of the failure.
  static std::string getMacAddress();

 private:
  YrkEnv env_;
};

}  // namespace yrk
