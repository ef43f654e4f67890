#pragma once
// The two versioned configuration records a holder keeps ("cfg"."1": the client's settings,
// "cfg"."2": the app's properties), readable from any thread. Both builds' holders keep them the
// same way; what a client record does to the settings stays with each holder.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/KwdRecords.h"
#include "platform/json/Json.h"

class KwdConfigSlots {
 public:
  std::optional<platform::Json> appProperty(const std::string& key) const;
  std::optional<KwdDataConfig> get(uint32_t type) const;
  // Adds {"1": {"v": ...}, "2": {"v": ...}} (an inner object empty without that record).
  void encode(platform::Json::Object& cfg) const;
  // Keeps `config` in the slot of its type; a type-2 record's object becomes the app's properties.
  void keep(const KwdDataConfig& config, const platform::Json::Object& value);

  // Calls `update` with each record object of a reply's "cfg", "1" before "2".
  static void forEachRecord(const platform::Json& reply,
                            const std::function<void(const platform::Json&, uint32_t)>& update);
  // The report strategy a client record orders ("rs", a whole number from 1 up), if any.
  static std::optional<int32_t> reportStrategy(const platform::Json& value);
  // True when the record's "__HIBERNATE__" version is at least `version`.
  static bool hibernates(const platform::Json& value, std::string_view version);

 private:
  mutable std::mutex mutex_;
  std::optional<KwdDataConfig> sdkCfg_;
  std::optional<KwdDataConfig> appCfg_;
  platform::Json::Object appProperties_;
};
