/*
 * Holds one process-wide snapshot of the device environment, the user record and the hardware
 * address, and supplies byte tools for compressing and enciphering data. The environment and
 * address are gathered at construction, while the user record appears only once getUser() has
 * loaded it. One mutex guards the three, and a generation counter advances with changes that
 * events can see, so the event code knows when its rendered members are stale. Slow work, such as
 * gathering the environment or calling the store, happens outside that mutex. The cipher, gzip and
 * interface functions are static and touch none of this state.
 */
#include "analytics/KwdHelper.h"

#include "platform/compress/Gzip.h"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "analytics/KwdConfig.h"
#include "analytics/KwdLog.h"
#include "analytics/KwdPasteboard.h"
#include "analytics/KwdStore.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/NetworkInterfaces.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/AppFolders.h"
#include "platform/net/Reachability.h"

int compareVersionTexts(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      auto ra = a.substr(i, ie - i), rb = b.substr(j, je - j);
      while (ra.size() > 1 && ra.front() == '0') ra.remove_prefix(1);
      while (rb.size() > 1 && rb.front() == '0') rb.remove_prefix(1);
      // With leading zeros gone, the longer digit run is the larger number, so "10" beats "4" by
      // length alone. Nothing is converted to an integer, so a run of any length cannot overflow.
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // One text is a prefix of the other here, and the longer one ranks higher: "1.4.1" comes after
  // "1.4", and so does "1.4.0".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

namespace {

// Counts days in the device's local time zone, from 0 to 365, so a new day begins at local
// midnight rather than at midnight UTC.
int dayOfYear(uint32_t seconds) {
  const time_t t = seconds;
  tm local{};
  localtime_r(&t, &local);
  return local.tm_yday;
}

uint32_t nowSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count());
}

std::string timeZoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return tz[0] == ':' ? tz + 1 : tz;
  if (const auto bytes = platform::readFile("/etc/timezone", 256)) {
    const std::string text(bytes->begin(), bytes->end());
    const std::string line = text.substr(0, text.find('\n'));
    if (!line.empty()) return line;
  }
  char buf[256];
  // readlink writes no terminating zero, so the text below is built from the returned length.
  const ssize_t n = readlink("/etc/localtime", buf, sizeof buf - 1);
  if (n > 0) {
    const std::string target(buf, static_cast<size_t>(n));
    const auto at = target.find("zoneinfo/");
    // Skips the 9 characters of "zoneinfo/": "/usr/share/zoneinfo/Europe/Paris" gives
    // "Europe/Paris".
    if (at != std::string::npos) return target.substr(at + 9);
  }
  return "UTC";
}

}  // namespace

bool applyUserRules(KwdUser& user, const std::string& appVersion, uint32_t now, bool openPlatformBuild) {
  const int32_t previous = user.userType;
  // A clock set back to before tagTime does not count as a new day.
  const bool newDay = user.tagTime < now && dayOfYear(user.tagTime) != dayOfYear(now);
  if (!openPlatformBuild) {
    // Assigning rather than or-ing drops the version bit 2 of the day before: type 3 becomes 1 on
    // a new day with the same version, and 3 again if the version changed too.
    if (newDay) user.userType = 1;
    if (user.appVer != appVersion) {
      user.userType |= 2;
      user.appVer = appVersion;
    }
    if (user.userType == previous) return false;
  } else {
    // This build compares the result with base, not with the previous type. On a new day base is
    // 1, so a record of type 3 stays 3 yet still counts as changed, and its tagTime moves on.
    int32_t base = previous;
    if (newDay) {
      user.userType |= 2;
      base = 1;
    }
    if (user.appVer != appVersion) {
      user.userType = base | 2;
      user.appVer = appVersion;
    }
    if (user.userType == base) return false;
  }
  user.tagTime = now;
  return true;
}

KwdHelper& KwdHelper::getInstance() {
  // Never replaced, so queues may keep the reference; tests start it afresh in place.
  static KwdHelper* instance = new KwdHelper();
  return *instance;
}

void KwdHelper::resetForTesting() {
  KwdHelper& helper = getInstance();
  // Both lookups finish before the lock is taken, so other threads wait only for the swap.
  auto env = std::make_shared<const KwdEnv>(gatherEnv());
  auto mac = macAddress();
  std::lock_guard guard(helper.mutex_);
  helper.env_ = std::move(env);
  helper.user_.reset();
  helper.mac_ = std::move(mac);
  helper.generation_.fetch_add(1, std::memory_order_release);
  helper.enableFlag_ = false;
}

KwdHelper::KwdHelper() : env_(std::make_shared<const KwdEnv>(gatherEnv())), mac_(macAddress()) {}

KwdHelper::EventFacts KwdHelper::eventFacts() const {
  std::lock_guard guard(mutex_);
  // Copying the shared pointer keeps this environment alive for the caller even if it is replaced
  // afterwards.
  return {env_, user_ ? user_->userType : 0, mac_};
}

std::optional<std::string> KwdHelper::eventMacAddress() const {
  std::lock_guard guard(mutex_);
  return mac_;
}

KwdEnv KwdHelper::gatherEnv() {
  KwdEnv env;
  const platform::DeviceProfile device = platform::Device::profile();
  env.platform = device.systemName;
  // The numeric comparison matters here: "10.0" passes, whereas a plain text comparison would
  // place it below "6.0".
  if (compareVersionTexts(device.systemVersion, "6.0") >= 0) env.ifv = device.identifierForVendor;
  env.devicename = device.machine;
  env.modulename = device.model;
  env.os_version = device.systemVersion;
  // This platform offers no sign of a modified device.
  env.jailbroken = false;
  env.timezone = timeZoneName();
  // Points times scale gives pixels, printed without decimals: 375 by 667 at scale 2 becomes
  // "750x1334".
  env.resolution =
      kwd::format("%.fx%.f", device.screen.width * device.screen.scale, device.screen.height * device.screen.scale);
  // A stable text per device: the vendor identifier, which every app of the maker shares.
  env.deviceid = device.identifierForVendor.value_or("");
  env.language = device.preferredLanguages.empty() ? "" : device.preferredLanguages.front();
  if (device.carrier && device.carrier->mobileCountryCode && device.carrier->mobileNetworkCode) {
    env.mccmnc = *device.carrier->mobileCountryCode + *device.carrier->mobileNetworkCode;
  }
  const platform::BundleInfo bundle = platform::Bundle::main();
  env.app_version = bundle.shortVersion.value_or(bundle.version.value_or("unknown"));
  env.sdk_version = kSdkVersion;
  return env;
}

std::shared_ptr<const KwdEnv> KwdHelper::getEnv() const {
  std::lock_guard guard(mutex_);
  return env_;
}

void KwdHelper::setEnvForTesting(KwdEnv env) {
  std::lock_guard guard(mutex_);
  // Installs a new object instead of editing the old one, which other threads may still be reading
  // through getEnv().
  env_ = std::make_shared<const KwdEnv>(std::move(env));
  generation_.fetch_add(1, std::memory_order_release);
}

std::optional<KwdUser> KwdHelper::getUser() {
  std::optional<KwdUser> user = currentUser();
  if (!user) {
    const auto env = getEnv();
    // The record handed to the store carries type 0, the current version and the current time.
    user = KwdStore::getInstance().loadUser(KwdUser{env->deviceid, 0, env->app_version, nowSeconds()});
    if (!user) return std::nullopt;
  }
  if (applyUserRules(*user, getEnv()->app_version, nowSeconds())) KwdStore::getInstance().storeUser(*user);
  std::lock_guard guard(mutex_);
  // The type is the only user field in EventFacts, so other changes to the record need no new
  // generation. The first record always advances it, even with type 0.
  if (!user_ || user_->userType != user->userType) generation_.fetch_add(1, std::memory_order_release);
  user_ = user;
  return user;
}

int32_t KwdHelper::currentUserType() const {
  std::lock_guard guard(mutex_);
  return user_ ? user_->userType : 0;
}

std::optional<KwdUser> KwdHelper::currentUser() const {
  std::lock_guard guard(mutex_);
  return user_;
}

std::string KwdHelper::fetchSSIDInfo() const {
  platform::Json::Object info;
  auto wifi = platform::Device::currentWifiNetwork();
  info["ss"] = wifi ? wifi->ssid : "Not Found";
  info["bs"] = wifi && wifi->bssid ? *wifi->bssid : "Not Found";
  // KwdSessionEnv adds this as a text member, so it ends up as a quoted string holding JSON, not
  // as a nested object.
  return getJson(info);
}

bool KwdHelper::checkKwdEnable() const {
  const bool on = KwdEnableFlag();
  if (!on) kwd::debugLog("Kwd is not enabled , because of the online config");
  return on;
}

std::string KwdHelper::getMid() const {
  auto mid = KwdPasteboard::get(kMidKey);
  return mid && !mid->empty() ? *mid : "0";
}

void KwdHelper::saveMid(const std::string& mid) const { KwdPasteboard::set(kMidKey, mid); }

std::string KwdHelper::getJson(const platform::Json& value) const {
  if (!value.isObject() && !value.isArray()) {
    kwd::log("error json format");
    return {};
  }
  return value.dump();
}

bool KwdHelper::ChiperRC4(std::span<uint8_t> data) { return ChiperRC4(data, KwdConfig::getInstance().rc4Key()); }

// RC4 by hand: OpenSSL keeps it in its legacy provider, whose loading was most of the launch
// upload's processor time (and a library mapped for the rest of the run) for a few lines of work.
bool KwdHelper::ChiperRC4(std::span<uint8_t> data, std::string_view key) {
  // Checked before the key, so empty data succeeds even with an unusable key.
  if (data.empty()) return true;
  if (key.empty() || key.size() > 256) return false;
  std::array<uint8_t, 256> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // The key repeats to fill all 256 steps, and the sum wraps modulo 256 through the cast. A key
    // longer than 256 bytes would have a tail that is never read.
    j = static_cast<uint8_t>(j + s[i] + static_cast<uint8_t>(key[i % key.size()]));
    std::swap(s[i], s[j]);
  }
  // A stream cipher: each byte is XORed with the next byte of the key stream, in place.
  uint8_t i = 0;
  j = 0;
  for (uint8_t& byte : data) {
    // The state is rebuilt from the key on each call, so a message split over several calls does
    // not give the same bytes as one call over the whole.
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    byte ^= s[static_cast<uint8_t>(s[i] + s[j])];
  }
  return true;
}

int KwdHelper::GZip(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  if (in.empty() || out == nullptr) return -1;
  return platform::gzipCompress(in, *out) ? 0 : -1;
}

int KwdHelper::GUnzip(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  if (in.empty() || out == nullptr) return -1;
  // The configured cap bounds the output, since a small compressed input can expand to a very
  // large one.
  const auto result = platform::gunzipBounded(in, KwdConfig::getInstance().maxGunzipBytes(), *out);
  switch (result.status) {
    case platform::GunzipStatus::Ok: return 0;
    case platform::GunzipStatus::InitFailed: kwd::log("Failed to init gunzip."); return -1;
    case platform::GunzipStatus::EndFailed: kwd::log("Gunzip inflateEnd failed."); return -1;
    default: kwd::log("Gunzip failed with status == %d", result.zlibCode); return -1;
  }
}

std::optional<std::string> KwdHelper::macAddress() {
  for (const auto& i : platform::networkInterfaces()) {
    if (i.name != kWifiInterface) continue;
    // The first interface with the Wi-Fi name decides; later ones are not tried.
    if (!i.hardwareAddress) return std::nullopt;
    const auto& a = *i.hardwareAddress;
    return kwd::format("%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  return std::nullopt;
}

std::string KwdHelper::getMacAddress() {
  std::string failure = "if_nametoindex failure";
  for (const auto& i : platform::networkInterfaces()) {
    if (i.name != kWifiInterface) continue;
    if (i.hardwareAddress) return *macAddress();
    failure = "sysctl msgBuffer failure";  // the interface has no link-level address
    break;
  }
  kwd::log("Error: %s", failure.c_str());
  return failure;
}

bool KwdHelper::isWiFiAvailable() {
  for (const auto& i : platform::networkInterfaces()) {
    // An IPv4 address is required, so an interface with only IPv6 counts as unavailable.
    if (i.name == kWifiInterface) return i.ipv4Address.has_value() && !i.loopback;
  }
  return false;
}
