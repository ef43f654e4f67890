/*
 * Server settings come in by two paths, as records the constructor loads from the store and as
 * records in an upload reply. Both end in setConfig, which keeps the record in its slot and lets a
 * type 1 record change the live settings. Only the reply path compares versions and writes to the
 * store, so loaded records are applied without being stored again.
 */
#include "analytics/Kwd4YdzDataConfigHolder.h"

#include "analytics/Kwd4YdzConfig.h"
#include "analytics/KwdBuild.h"
#include "analytics/KwdStore.h"

Kwd4YdzDataConfigHolder::Kwd4YdzDataConfigHolder(std::shared_ptr<KwdStore> store) : store_(std::move(store)) {
  if (store_) store_->loadConfig([this](KwdDataConfig config) { setConfig(config); });
}

std::optional<platform::Json> Kwd4YdzDataConfigHolder::getAppProperty(const std::string& key) const {
  return slots_.appProperty(key);
}

std::optional<KwdDataConfig> Kwd4YdzDataConfigHolder::getConfig(uint32_t type) const { return slots_.get(type); }

void Kwd4YdzDataConfigHolder::encode(platform::Json::Object& cfg) const { slots_.encode(cfg); }

void Kwd4YdzDataConfigHolder::updateOnlineConfig(const platform::Json& reply) {
  if (!reply.isObject()) return;
  KwdConfigSlots::forEachRecord(reply,
                                [this](const platform::Json& object, uint32_t type) { updateConfig(object, type); });
}

void Kwd4YdzDataConfigHolder::updateConfig(const platform::Json& object, uint32_t type) {
  KwdDataConfig config;
  if (!config.decode(object)) return;
  config.type = type;
  const auto local = getConfig(type);
  // A type with no record yet counts as version 0, so its first record needs a version above 0.
  // With version 3 held, another 3 is ignored and a 4 is applied.
  if (config.version > (local ? local->version : 0)) {
    setConfig(config);
    if (store_) store_->storeConfig(config);
  }
}

void Kwd4YdzDataConfigHolder::setConfig(const KwdDataConfig& config) {
  auto parsed = platform::Json::parse(config.content);
  const auto* value = std::get_if<platform::Json>(&parsed);
  if (value == nullptr || !value->isObject()) return;
  slots_.keep(config, *value->asObject());
  if (config.type == 1) {
    Kwd4YdzConfig& settings = Kwd4YdzConfig::getInstance();
    if (auto strategy = KwdConfigSlots::reportStrategy(*value)) settings.setReportStrategy(*strategy);
    // Reporting is only switched off here: a later record that does not hibernate this version
    // leaves statEnable as it is.
    if (KwdConfigSlots::hibernates(*value, kKwd4YdzBuild.sdkVersion)) settings.setStatEnable(false);
  }
}
