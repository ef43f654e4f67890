#pragma once
// The server's configuration: each upload reply may carry versioned configurations ("cfg"."1"
// for the client's settings, "cfg"."2" for the app's properties). Newer ones are applied, kept
// in the store's config table and applied again at every start. A client configuration can
// order a speed test; it runs on the holder's own queue and writes its event row straight into
// the shared events table (not one ordered while the holder is being destroyed).
//
// The reply's digest ("m") is kept but not verified: its algorithm is not known.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/KwdConfigSlots.h"
#include "analytics/KwdRecords.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/QueueDoor.h"
#include "platform/json/Json.h"

struct sqlite3_stmt;
namespace platform {
class SharedDatabase;
}

class KwdDataConfigHolder {
 public:
  // Makes the holder once: applies every stored configuration, then runs `block`.
  static KwdDataConfigHolder* initSingleton(const std::function<void()>& block);
  // The holder, or nullptr before initSingleton.
  static KwdDataConfigHolder* getInstance();
  // Drains the holder's queue and forgets it (tests).
  static void resetForTesting();

  // Where error and exception reports go (the public interface's trackError and
  // trackException); by default an error event is stored.
  using ErrorReporter = std::function<void(const std::string& text)>;
  static void setErrorReporter(ErrorReporter reporter);

  KwdDataConfigHolder();
  ~KwdDataConfigHolder();

  std::optional<platform::Json> getAppProperty(const std::string& key) const;
  void setConfig(const KwdDataConfig& config);
  std::optional<KwdDataConfig> getConfig(uint32_t type) const;
  // Adds {"1": {"v": ...}, "2": {"v": ...}} (an inner object empty without that configuration).
  void encode(platform::Json::Object& cfg) const;
  void updateConfig(const platform::Json& object, uint32_t type);
  void updateOnlineConfig(const platform::Json& reply);

  std::optional<KwdDataConfig> sdkCfg() const { return getConfig(1); }
  std::optional<KwdDataConfig> appCfg() const { return getConfig(2); }

  const std::shared_ptr<platform::DispatchQueue>& queue() const { return door_.queue(); }

 private:
  void runSpeedTest(const std::string& targets);
  void insertEventRow(const std::string& content, uint32_t ts);
  void dropStatements();

  platform::QueueDoor door_;  // the speed tests, which use the holder
  std::shared_ptr<platform::SharedDatabase> database_;
  uint64_t clientId_ = 0;                    // the file's client id
  sqlite3_stmt* insertStatement_ = nullptr;  // kept; guarded by the file's lock

  KwdConfigSlots slots_;
};
