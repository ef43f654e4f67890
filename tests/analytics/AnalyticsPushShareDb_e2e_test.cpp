/*
 * Lets the analytics store and the push table write to the same SQLite file from separate threads
 * and queues, then damages that file while the connection is open. The first half checks that no
 * write is lost, the second that the damaged file is set aside, the tables are recreated empty and
 * both clients can write again. The count helper reads through the shared connection under its
 * lock.
 */
#include <fstream>
#include <thread>

#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "push/YrkSqlite.h"
#include "tests/analytics/AnalyticsFixture.h"
#include "tests/support/DamagedDatabase.h"

namespace kuile::test {
namespace {

// The analytics store and the push registration table write the one file at once.
class AnalyticsPushShareDbE2E : public AnalyticsTest {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    yrk::YrkSqlite::resetForTesting();
  }
  // The push side is reset before the base class resets the shared database that it writes to.
  void TearDown() override {
    yrk::YrkSqlite::resetForTesting();
    AnalyticsTest::TearDown();
  }
  static void drainPush() {
    yrk::YrkSqlite::getInstance().queue()->sync([] {});
  }

  // Returns -1 when the query cannot be prepared, for instance because a table is missing, so a
  // result of 0 proves that the table exists and is empty.
  static int64_t count(const std::string& sql) {
    auto db = platform::SharedDatabase::analysis();
    std::lock_guard guard(db->lock());
    sqlite3_stmt* s = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db->connection(), sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return n;
  }
};

TEST_F(AnalyticsPushShareDbE2E, BothClientsWriteAtOnceAndComeBackAfterDamage) {
  platform::SystemLogCapture logs;
  auto& store = KwdStore::getInstance();
  auto& push = yrk::YrkSqlite::getInstance();
  KwdConfig::getInstance().setMaxStoreEventCount(100000);
  constexpr int kEach = 400;
  std::thread events([&] {
    for (int i = 0; i < kEach; ++i) {
      auto e = std::make_shared<KwdCustomEvent>();
      e->eventID = "e" + std::to_string(i);
      store.storeEvent(e, nullptr);
      // Mixes updates with the inserts: i = 50 names ids 26 and 27, i = 350 names 176 and 177.
      if (i % 50 == 0)
        store.updateEvents({KwdStoreEvent{static_cast<uint32_t>(i / 2 + 1), "", 1, 0, 0},
                            KwdStoreEvent{static_cast<uint32_t>(i / 2 + 2), "", 1, 0, 0}},
                           1);
    }
  });
  for (int i = 0; i < kEach; ++i) {
    push.storeRegisterModel({"account" + std::to_string(i), 1, std::nullopt});
    if (i % 8 == 0) push.storeUnRegisterStatus(static_cast<uint8_t>(i % 16 == 0), nullptr);
    if (i % 10 == 0) push.updateRegisterStatus(1);
  }
  // Joined before draining, so every event has been handed to the store's queue by then.
  events.join();
  drainStore();
  drainPush();
  EXPECT_EQ(logs.text().find("Failed"), std::string::npos) << logs.text();
  EXPECT_EQ(count("select count(*) from events"), kEach);
  // Repeated stores replace rather than add: 400 registrations and 50 unregister states leave one
  // row each.
  EXPECT_EQ(count("select count(*) from register_tag_model"), 2);
  EXPECT_EQ(push.loadRegisterModel()->Account, "account" + std::to_string(kEach - 1));
  // The last i divisible by 8 is 392, and 392 % 16 is 8, so the last stored state is 0.
  EXPECT_EQ(push.loadUnRegisterStatus(), ((kEach - 1) / 8 * 8) % 16 == 0 ? 1 : 0);
  EXPECT_EQ(store.storedEventCount(), static_cast<uint32_t>(kEach));

  // Damage the file under the open connection.
  const auto path = platform::AppFolders::documents() / platform::SharedDatabase::kAnalysisFileName;
  {
    // The lock keeps statements off the connection while the file is damaged; the block releases
    // it before the update below.
    std::lock_guard guard(store.lock());
    ASSERT_TRUE(kuile::test::damageDatabaseFile(path));
  }
  // Setting status 1 to 1 changes no data; the statement is there to run into the damage and
  // return its code.
  const int rc = store.updateDatabase("update events set status=%d where status=%d", 1, 1);
  EXPECT_TRUE(platform::SharedDatabase::isDamage(rc)) << rc;
  auto aside = path;
  aside += ".damaged";
  EXPECT_TRUE(std::filesystem::exists(aside));

  // Every table of both clients is back, and both write again through fresh statements.
  EXPECT_EQ(count("select count(*) from events"), 0);
  EXPECT_EQ(count("select count(*) from register_tag_model"), 0);
  EXPECT_EQ(count("select count(*) from user"), 0);
  EXPECT_EQ(count("select count(*) from config"), 0);
  push.storeRegisterModel({"after", 1, std::nullopt});
  auto e = std::make_shared<KwdCustomEvent>();
  e->eventID = "after";
  store.storeEvent(e, nullptr);
  drainStore();
  drainPush();
  EXPECT_EQ(count("select count(*) from register_tag_model"), 1);
  EXPECT_EQ(count("select count(*) from events"), 1);
  EXPECT_EQ(push.loadRegisterModel()->Account, "after");
}

}  // namespace
}  // namespace kuile::test
