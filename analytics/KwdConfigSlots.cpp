/*
 * Stores the two configuration records under one mutex and reads single orders out of a record's
 * JSON. The stateful methods lock mutex_ and hand out copies, so a result stays valid when another
 * thread replaces a record; the static ones touch no state. No version is compared here: the
 * caller decides whether a record is newer before calling keep.
 */
#include "analytics/KwdConfigSlots.h"

#include <cmath>

#include "analytics/KwdHelper.h"

std::optional<platform::Json> KwdConfigSlots::appProperty(const std::string& key) const {
  std::lock_guard guard(mutex_);
  auto it = appProperties_.find(key);
  if (it == appProperties_.end()) return std::nullopt;
  return it->second;
}

std::optional<KwdDataConfig> KwdConfigSlots::get(uint32_t type) const {
  std::lock_guard guard(mutex_);
  if (type == 1) return sdkCfg_;
  if (type == 2) return appCfg_;
  return std::nullopt;
}

void KwdConfigSlots::encode(platform::Json::Object& cfg) const {
  std::lock_guard guard(mutex_);
  platform::Json::Object one, two;
  if (sdkCfg_) sdkCfg_->encodeWithNoContent(one);
  if (appCfg_) appCfg_->encodeWithNoContent(two);
  cfg["1"] = std::move(one);
  cfg["2"] = std::move(two);
}

// Other types are ignored. A type-2 record replaces the whole property object, no merge: after
// {"a":1,"b":2}, a record holding {"a":3} leaves no "b".
void KwdConfigSlots::keep(const KwdDataConfig& config, const platform::Json::Object& value) {
  std::lock_guard guard(mutex_);
  if (config.type == 1) {
    sdkCfg_ = config;
  } else if (config.type == 2) {
    appCfg_ = config;
    appProperties_ = value;
  }
}

void KwdConfigSlots::forEachRecord(const platform::Json& reply,
                                   const std::function<void(const platform::Json&, uint32_t)>& update) {
  const auto* cfg = reply.find("cfg");
  if (cfg == nullptr || !cfg->isObject()) return;
  if (const auto* one = cfg->find("1"); one != nullptr && one->isObject()) update(*one, 1);
  if (const auto* two = cfg->find("2"); two != nullptr && two->isObject()) update(*two, 2);
}

std::optional<int32_t> KwdConfigSlots::reportStrategy(const platform::Json& value) {
  const auto* rs = value.find("rs");
  if (rs == nullptr || !rs->isNumber()) return std::nullopt;
  const double d = *rs->asNumber();
  // The range is checked before the cast, because converting a double outside int32_t is undefined
  // behaviour. 0 and 1e10 give nullopt; 2147483647 still passes.
  if (!std::isfinite(d) || d < 1 || d > 2147483647.0) return std::nullopt;
  return static_cast<int32_t>(d);
}

bool KwdConfigSlots::hibernates(const platform::Json& value, std::string_view version) {
  const auto* hibernate = value.find("__HIBERNATE__");
  return hibernate != nullptr && hibernate->isString() && compareVersionTexts(*hibernate->asString(), version) >= 0;
}
