#pragma once
// The fixture of the analytics tests: a fresh home, every analytics singleton forgotten, the
// network online, no "en0" interface, and a fixed environment record so the JSON is stable.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "analytics/Kwd4YdzConfig.h"
#include "analytics/KwdConfig.h"
#include "analytics/KwdDataConfigHolder.h"
#include "analytics/KwdDispatcher.h"
#include "analytics/KwdEvent.h"
#include "analytics/KwdHelper.h"
#include "analytics/KwdScheduler.h"
#include "analytics/KwdStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/NetworkInterfaces.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/HostLookup.h"
#include "platform/net/Reachability.h"
#include "platform/sqlite/SharedDatabase.h"
#include "tests/support/TempHome.h"

namespace kuile::test {

// Every row of a store's events table as its JSON object, whatever its status, in the order stored.
inline std::vector<platform::Json> storedEventRows(KwdStore& store) {
  std::vector<platform::Json> out;
  std::lock_guard guard(store.lock());
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(store.getDB(), "select content from events order by event_id", -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      out.push_back(*platform::Json::tryParse(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))));
    }
  }
  sqlite3_finalize(s);
  return out;
}

inline KwdEnv fixedEnv() {
  KwdEnv env;
  env.platform = "iPhone OS";
  env.os_version = "9.0";
  env.language = "en";
  env.resolution = "640x1136";
  env.deviceid = "DEV-1";
  env.mccmnc = "46000";
  env.timezone = "Asia/Shanghai";
  env.app_version = "2.1.0";
  env.sdk_version = "1.4.1";
  env.devicename = "iPhone5,2";
  env.modulename = "iPhone";
  env.ifv = "IFV-1";
  return env;
}

inline void resetAnalytics() {
  KwdDataConfigHolder::resetForTesting();
  KwdStore::resetForTesting();
  KwdDispatcher::resetForTesting();
  platform::SharedDatabase::resetForTesting();
  KwdConfig::resetForTesting();
  Kwd4YdzConfig::resetForTesting();
  KwdHelper::resetForTesting();
  KwdResetEventIndexForTesting();
  KwdDataConfigHolder::setErrorReporter(nullptr);
  platform::UserDefaults::resetStandardUserDefaultsForTesting();
  platform::setHostResolverForTesting(std::nullopt);
}

// Polls `done` until it holds or `timeout` passes (for work on other queues).
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Holds the store's queue until released: events handed over meanwhile reach it as one burst.
class QueueGate {
 public:
  explicit QueueGate(platform::DispatchQueue& queue) {
    queue.async([opened = open_.get_future().share()] { opened.wait(); });
  }
  ~QueueGate() { release(); }
  void release() {
    if (!released_) open_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> open_;
  bool released_ = false;
};

// Calls `onInsert` with the number of each row inserted and `onCommit` with the number of each
// commit of the store's connection (on the store's queue, inside the statement), for as long as
// it lives.
class ConnectionHooks {
 public:
  explicit ConnectionHooks(KwdStore& store, std::function<void(int)> onInsert = {},
                           std::function<void(int)> onCommit = {})
      : store_(store), onInsert_(std::move(onInsert)), onCommit_(std::move(onCommit)) {
    sqlite3* db = store_.getDB();  // taken before the lock, as the store's callers do
    std::lock_guard guard(store_.lock());
    sqlite3_commit_hook(
        db,
        [](void* self) {
          auto* hooks = static_cast<ConnectionHooks*>(self);
          const int n = ++hooks->commits_;
          if (hooks->onCommit_) hooks->onCommit_(n);
          return 0;
        },
        this);
    sqlite3_update_hook(
        db,
        [](void* self, int op, const char*, const char* table, sqlite3_int64) {
          auto* hooks = static_cast<ConnectionHooks*>(self);
          if (op == SQLITE_INSERT && std::string_view(table) == "events" && hooks->onInsert_) {
            hooks->onInsert_(++hooks->inserts_);
          }
        },
        this);
  }
  ~ConnectionHooks() {
    sqlite3* db = store_.getDB();
    std::lock_guard guard(store_.lock());
    sqlite3_commit_hook(db, nullptr, nullptr);
    sqlite3_update_hook(db, nullptr, nullptr);
  }
  ConnectionHooks(const ConnectionHooks&) = delete;
  ConnectionHooks& operator=(const ConnectionHooks&) = delete;
  int commits() const { return commits_.load(); }

 private:
  KwdStore& store_;
  std::function<void(int)> onInsert_, onCommit_;
  std::atomic<int> commits_{0};
  int inserts_ = 0;  // the store's queue's own
};

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setNetworkInterfacesForTesting(
        std::vector<platform::NetworkInterface>{{"lo", true, true, 0x0100007f, {}, {}}});
    platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
    resetAnalytics();
    KwdHelper::getInstance().setEnvForTesting(fixedEnv());
  }
  void TearDown() override {
    resetAnalytics();
    platform::Reachability::setOverrideForTesting(std::nullopt);
    platform::setNetworkInterfacesForTesting(std::nullopt);
    platform::Device::resetForTesting();
  }

  // Waits for everything already queued on the store.
  static void drainStore() {
    KwdStore::getInstance().queue()->sync([] {});
  }

  TempHome home_;
};

}  // namespace kuile::test
