#pragma once
// The open-platform build's server configuration: the full holder's versioned records, read from
// this build's replies only ("mid" is not looked at here) and kept in this build's own file.
// Only "rs" and "__HIBERNATE__" (against this build's version "0.5.5") act on the settings; every
// failure is silent. No queue and no connection of its own: records are stored through the store.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/KwdConfigSlots.h"
#include "analytics/KwdRecords.h"
#include "platform/json/Json.h"

class KwdStore;

class Kwd4YdzDataConfigHolder {
 public:
  // Applies every record the store keeps.
  explicit Kwd4YdzDataConfigHolder(std::shared_ptr<KwdStore> store);

  std::optional<platform::Json> getAppProperty(const std::string& key) const;
  void setConfig(const KwdDataConfig& config);
  std::optional<KwdDataConfig> getConfig(uint32_t type) const;
  void encode(platform::Json::Object& cfg) const;
  void updateConfig(const platform::Json& object, uint32_t type);
  void updateOnlineConfig(const platform::Json& reply);

 private:
  std::shared_ptr<KwdStore> store_;
  KwdConfigSlots slots_;
};
