/*
 * Keeps the server policy as a dictionary filled from defaults, then from the file, then from
 * server replies. updateConfig compares the stored time stamp with the period and may send a
 * request; the reply comes back through requestConfigResponse, which copies the known keys, saves
 * them and passes the report switch on. Saving is what renews the stamp, so a refused reply leaves
 * the policy as old as it was. The mutex guards only the shared instance pointer; the policy
 * itself has no lock.
 */
#include "openplatform/ConfigManager.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "openplatform/VkpDataReport.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "platform/device/DeviceProfile.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/AppFolders.h"
#include "platform/plist/PropertyList.h"

namespace openplatform {
namespace {

using platform::PlistValue;

constexpr const char* kDataReportEnable = "DataReportEnable";
constexpr const char* kSafariEnable = "SafariEnable";
constexpr const char* kWebViewEnable = "WebViewEnable";
constexpr const char* kConfigTimeStamp = "ConfigTimeStamp";
constexpr const char* kConfigTimeFrequency = "ConfigTimeFrequency";
constexpr const char* kCommonSSo = "CommonSSo";
constexpr const char* kCommonSSoMorviVersion = "CommonSSoMorviVersion";
constexpr const char* kCommonSSOMorviSchema = "CommonSSOMorviSchema";

constexpr std::size_t kMaxConfigFileBytes = 256 * 1024;

enum class Kind { Flag, Real, Integer, Text };

struct Key {
  const char* name;
  Kind kind;
};
// Only these keys are taken from the file, each in the kind given here. A new setting that should
// survive a restart needs a row here.
constexpr Key kKeys[] = {
    {kDataReportEnable, Kind::Flag},      {kSafariEnable, Kind::Flag},         {kWebViewEnable, Kind::Flag},
    {kConfigTimeStamp, Kind::Real},       {kConfigTimeFrequency, Kind::Real},  {kCommonSSo, Kind::Integer},
    {kCommonSSoMorviVersion, Kind::Text}, {kCommonSSOMorviSchema, Kind::Text},
};

// A stored value in the key's kind, from what a file or reply holds; nullopt when it does not fit.
// Flags may arrive as numbers (a copied reply value), reals as integers.
std::optional<PlistValue> typed(const PlistValue& v, Kind kind) {
  switch (kind) {
    case Kind::Flag:
      if (auto b = v.boolValue()) return PlistValue(*b);
      if (auto i = v.int64Value()) return PlistValue(*i != 0);
      return std::nullopt;
    case Kind::Real:
      // Non-finite reals are not taken as they stand: a NaN stamp or an infinite period would make
      // the age test in updateConfig false from then on, and the policy would not be fetched by it
      // again.
      if (auto d = v.realValue(); d && std::isfinite(*d)) return PlistValue(*d);
      if (auto i = v.int64Value()) return PlistValue(static_cast<double>(*i));
      return std::nullopt;
    case Kind::Integer:
      if (auto i = v.int64Value()) return PlistValue(*i);
      return std::nullopt;
    case Kind::Text:
      if (auto* s = v.string()) return PlistValue(*s);
      return std::nullopt;
  }
  return std::nullopt;
}

double nowSeconds() { return std::chrono::duration<double>(platform::wallClockNow().time_since_epoch()).count(); }

// setConfig can install any dictionary, so a missing key or a value of another kind yields the
// fallback.
double realOf(const PlistValue::Dictionary& c, const char* key, double fallback) {
  auto it = c.find(key);
  if (it == c.end()) return fallback;
  if (auto d = it->second.realValue()) return *d;
  if (auto i = it->second.int64Value()) return static_cast<double>(*i);
  return fallback;
}

std::mutex gInstanceMutex;
std::unique_ptr<ConfigManager> gInstance;

}  // namespace

// The zero stamp makes the policy overdue from the start, so updateConfig asks the server unless
// the file supplies a later stamp. The frequency is in hours.
PlistValue::Dictionary ConfigManager::defaults() {
  return PlistValue::Dictionary{
      {kDataReportEnable, PlistValue(true)},
      {kSafariEnable, PlistValue(true)},
      {kWebViewEnable, PlistValue(true)},
      {kConfigTimeStamp, PlistValue(0.0)},
      {kConfigTimeFrequency, PlistValue(24.0)},
      {kCommonSSo, PlistValue(1)},
      {kCommonSSoMorviVersion, PlistValue("3.5.0")},
      {kCommonSSOMorviSchema, PlistValue("ruz")},
  };
}

ConfigManager& ConfigManager::GetInstance() {
  std::lock_guard lock(gInstanceMutex);
  if (!gInstance) gInstance = std::make_unique<ConfigManager>();
  return *gInstance;
}

void ConfigManager::resetForTesting() {
  // Declared before the lock and therefore destroyed after it, so the old manager is torn down
  // with the mutex already free. References obtained from GetInstance dangle afterwards.
  std::unique_ptr<ConfigManager> old;
  std::lock_guard lock(gInstanceMutex);
  old = std::move(gInstance);
}

ConfigManager::ConfigManager()
    : config_(defaults()),
      iosver_(platform::Device::systemVersion()),
      path_((platform::AppFolders::documents() / kConfigFileName).string()) {
  loadLocalConfig();
}

bool ConfigManager::loadLocalConfig() {
  auto bytes = platform::readFile(path_, kMaxConfigFileBytes);
  if (!bytes) return false;
  auto plist = platform::readPropertyList(*bytes);
  if (!plist || !plist->dictionary()) return false;
  for (const auto& k : kKeys) {
    const PlistValue* v = plist->find(k.name);
    if (!v) continue;
    auto t = typed(*v, k.kind);
    if (!t) continue;
    if (std::string_view(k.name) == kConfigTimeFrequency) t = PlistValue(std::max(0.0, *t->realValue()));
    config_.insert_or_assign(k.name, std::move(*t));
  }
  return true;
}

bool ConfigManager::saveLocalConfig() {
  // The stamp changes in memory before the write, so even after a failed write updateConfig waits
  // out a full period in this process.
  config_.insert_or_assign(kConfigTimeStamp, PlistValue(nowSeconds()));
  auto bytes = platform::writePropertyList(PlistValue(config_), platform::PlistFormat::Xml);
  if (!bytes) return false;
  const auto path = std::filesystem::path(path_);
  (void)platform::ensureDirectory(path.parent_path());  // a missing folder shows as the failed write below
  return platform::writeFileAtomically(path, std::span<const uint8_t>(*bytes));
}

void ConfigManager::updateConfig() {
  const double stamp = realOf(config_, kConfigTimeStamp, 0);
  const double hours = realOf(config_, kConfigTimeFrequency, 24);
  // With a stamp of 1000 and 24 hours, which is 86400 seconds, a request goes out once the clock
  // is past 87400. If the clock was set back behind the stamp, the difference is negative and
  // nothing is sent.
  if (nowSeconds() - stamp > hours * 3600) requestConfig();
}

bool ConfigManager::requestConfig() {
  // The callback holds a bare this, which works because the manager owns the request and can be
  // neither copied nor moved.
  if (!apiRequest_) {
    apiRequest_ = std::make_unique<APIBase>(
        nullptr, [this](const APIResponse& r) { requestConfigResponse(r); }, "GET");
  }
  Params params;
  if (appid_) params.set("client_id", *appid_);
  apiRequest_->openUrl(OpenPlatformSettings::current().connectCgiHost + "/jyconnectopen/openapi/policy_conf",
                       std::nullopt, std::nullopt, appid_, std::move(params));
  return true;
}

void ConfigManager::requestConfigResponse(const APIResponse& response) {
  if (response.retCode != 0 || !response.jsonResponse || !response.jsonResponse->isObject()) return;
  const platform::Json& reply = *response.jsonResponse;
  // A reply without a readable "ret" is accepted; only a non-zero one is turned down.
  if (auto ret = jsonInteger(reply.find("ret")); ret && *ret != 0) return;
  // A number of the reply, as the platform's JSON reader gives numbers (true and false among them).
  auto number = [&](const char* key) -> std::optional<double> {
    const platform::Json* v = reply.find(key);
    if (!v) return std::nullopt;
    if (auto* d = v->asNumber(); d && !std::isnan(*d)) return *d;
    if (auto* b = v->asBool()) return *b ? 1.0 : 0.0;
    return std::nullopt;
  };
  auto text = [&](const char* key) -> const std::string* {
    const platform::Json* v = reply.find(key);
    return v ? v->asString() : nullptr;
  };
  bool copied = false;
  if (auto v = number("Common_ta_enable")) {
    config_.insert_or_assign(kDataReportEnable, PlistValue(*v != 0));
    copied = true;
  }
  // number() drops only NaN, so an infinite value gets this far and becomes 24, while -3 becomes
  // 0.
  if (auto v = number("Common_frequency")) {
    // Only ever a period: a negative one is taken as 0 (ask every time).
    config_.insert_or_assign(kConfigTimeFrequency, PlistValue(std::isfinite(*v) ? std::max(0.0, *v) : 24.0));
    copied = true;
  }
  // Takes true, false or a number that jsonInteger can read; anything else leaves the stored value
  // alone.
  if (auto v = jsonInteger(reply.find("Common_SSO")); v && reply.find("Common_SSO")->isNumber()) {
    config_.insert_or_assign(kCommonSSo, PlistValue(*v));
    copied = true;
  } else if (auto* b = reply.find("Common_SSO") ? reply.find("Common_SSO")->asBool() : nullptr) {
    config_.insert_or_assign(kCommonSSo, PlistValue(*b ? 1 : 0));
    copied = true;
  }
  if (auto* s = text("Common_SSO_MorviVersion")) {
    config_.insert_or_assign(kCommonSSoMorviVersion, PlistValue(*s));
    copied = true;
  }
  if (auto* s = text("Common_SSO_MorviSchema")) {
    config_.insert_or_assign(kCommonSSOMorviSchema, PlistValue(*s));
    copied = true;
  }
  // At least one known key must arrive for the file and the stamp to be renewed. The switch below
  // is read back from config_, so a reply without it passes on the stored value.
  if (copied) saveLocalConfig();
  VkpDataReport::kwdSetEnable(isDataReportEnable());
}

bool ConfigManager::isDataReportEnable() const {
  auto it = config_.find(kDataReportEnable);
  // A missing or wrongly typed switch counts as off, although the default is on.
  if (it == config_.end()) return false;
  if (auto b = it->second.boolValue()) return *b;
  if (auto i = it->second.int64Value()) return *i != 0;
  return false;
}

}  // namespace openplatform
