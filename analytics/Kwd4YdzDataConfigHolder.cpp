#include "analytics/Kwd4YdzDataConfigHolder.h"

#include <cmath>

#include "analytics/Kwd4YdzConfig.h"
#include "analytics/KwdBuild.h"
#include "analytics/KwdHelper.h"
#include "analytics/KwdStore.h"

Kwd4YdzDataConfigHolder::Kwd4YdzDataConfigHolder(std::shared_ptr<KwdStore> store) : store_(std::move(store)) {
  if (store_) store_->loadConfig([this](KwdDataConfig config) { setConfig(config); });
}

std::optional<platform::Json> Kwd4YdzDataConfigHolder::getAppProperty(const std::string& key) const {
  std::lock_guard guard(mutex_);
  auto it = appProperties_.find(key);
  if (it == appProperties_.end()) return std::nullopt;
  return it->second;
}

std::optional<KwdDataConfig> Kwd4YdzDataConfigHolder::getConfig(uint32_t type) const {
  std::lock_guard guard(mutex_);
  if (type == 1) return sdkCfg_;
  if (type == 2) return appCfg_;
  return std::nullopt;
}

void Kwd4YdzDataConfigHolder::encode(platform::Json::Object& cfg) const {
  std::lock_guard guard(mutex_);
  platform::Json::Object one, two;
  if (sdkCfg_) sdkCfg_->encodeWithNoContent(one);
  if (appCfg_) appCfg_->encodeWithNoContent(two);
  cfg["1"] = std::move(one);
  cfg["2"] = std::move(two);
}

void Kwd4YdzDataConfigHolder::updateOnlineConfig(const platform::Json& reply) {
  if (!reply.isObject()) return;
  const auto* cfg = reply.find("cfg");
  if (cfg == nullptr || !cfg->isObject()) return;
  if (const auto* one = cfg->find("1"); one != nullptr && one->isObject()) updateConfig(*one, 1);
  if (const auto* two = cfg->find("2"); two != nullptr && two->isObject()) updateConfig(*two, 2);
}

void Kwd4YdzDataConfigHolder::updateConfig(const platform::Json& object, uint32_t type) {
  KwdDataConfig config;
  if (!config.decode(object)) return;
  config.type = type;
  const auto local = getConfig(type);
  if (config.version > (local ? local->version : 0)) {
    setConfig(config);
    if (store_) store_->storeConfig(config);
  }
}

void Kwd4YdzDataConfigHolder::setConfig(const KwdDataConfig& config) {
  auto parsed = platform::Json::parse(config.content);
  const auto* value = std::get_if<platform::Json>(&parsed);
  if (value == nullptr || !value->isObject()) return;
  Kwd4YdzConfig& settings = Kwd4YdzConfig::getInstance();
  if (config.type == 1) {
    {
      std::lock_guard guard(mutex_);
      sdkCfg_ = config;
    }
    if (const auto* rs = value->find("rs"); rs != nullptr && rs->isNumber()) {
      const double d = *rs->asNumber();
      if (std::isfinite(d) && d >= 1 && d <= 2147483647.0) settings.setReportStrategy(static_cast<int32_t>(d));
    }
    if (const auto* hibernate = value->find("__HIBERNATE__"); hibernate != nullptr && hibernate->isString()) {
      if (compareVersionTexts(*hibernate->asString(), kKwd4YdzBuild.sdkVersion) >= 0) settings.setStatEnable(false);
    }
  } else if (config.type == 2) {
    std::lock_guard guard(mutex_);
    appCfg_ = config;
    appProperties_ = *value->asObject();
  }
}
