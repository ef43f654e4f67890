/*
 * Checks that the store, settings and scheduler of the two builds stay separate although they
 * share classes. A second KwdStore made from kKwd4YdzBuild stands beside the full build's
 * singleton, and tests write to one and look at both. The scheduler test passes a callback in
 * place of the upload, so attempts can be counted without a network.
 */
#include <mutex>

#include "analytics/KwdBuild.h"
#include "platform/fs/AppFolders.h"
#include "tests/analytics/AnalyticsFixture.h"

namespace kuile::test {
namespace {

class KwdBuildTest : public AnalyticsTest {
 protected:
  // Counts rows with its own query while holding the store's lock, whatever count the store keeps.
  // A failed query gives -1, so it cannot pass for an empty table.
  static int eventRows(KwdStore& store) {
    std::lock_guard guard(store.lock());
    sqlite3_stmt* s = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(store.getDB(), "select count(*) from events", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int(s, 0);
    }
    // Finalizing a null statement does nothing, so this also covers a failed prepare.
    sqlite3_finalize(s);
    return n;
  }
};

TEST_F(KwdBuildTest, OpenPlatformStoreKeepsItsOwnFileLockAndVersionKey) {
  auto ydz = std::make_shared<KwdStore>(kKwd4YdzBuild);
  KwdStore& full = KwdStore::getInstance();

  EXPECT_EQ(ydz->databasePath(), platform::AppFolders::documents() / "vornex_analysis_ydz.db");
  EXPECT_EQ(full.databasePath(), platform::AppFolders::documents() / ".vornex_analysis.db");
  EXPECT_NE(&ydz->lock(), &full.lock());

  auto e = std::make_shared<KwdCustomEvent>();
  e->eventID = "requireApi";
  ydz->storeEvent(e, nullptr);
  ydz->queue()->sync([] {});
  EXPECT_EQ(eventRows(*ydz), 1);
  EXPECT_EQ(eventRows(full), 0);

  auto& defaults = platform::UserDefaults::standardUserDefaults();
  EXPECT_EQ(defaults.integerForKey("KWD4YDZ_SDK_DB_VER"), 1);
  EXPECT_EQ(defaults.integerForKey("KWD_SDK_DB_VER"), 1);
}

TEST_F(KwdBuildTest, OpenPlatformSettingsDifferFromTheFullBuildOnlyInRetries) {
  const auto& y = Kwd4YdzConfig::getInstance();
  const auto& k = KwdConfig::getInstance();
  EXPECT_EQ(y.maxSendRetryCount(), 3u);
  EXPECT_EQ(k.maxSendRetryCount(), 10u);
  EXPECT_EQ(y.reportStrategy(), k.reportStrategy());
  EXPECT_EQ(y.sendPeriodMinutes(), k.sendPeriodMinutes());
  EXPECT_EQ(y.sessionTimeoutSecs(), k.sessionTimeoutSecs());
  EXPECT_EQ(y.maxStoreEventCount(), k.maxStoreEventCount());
  EXPECT_EQ(y.channel(), k.channel());

  // Settings of one build never move the other's.
  Kwd4YdzConfig::getInstance().setStatEnable(false);
  Kwd4YdzConfig::getInstance().setReportStrategy(5);
  EXPECT_TRUE(k.statEnable());
  EXPECT_EQ(k.reportStrategy(), 3);
  EXPECT_TRUE(y.reportUrl().ends_with(kKwd4YdzBuild.uploadPath));
}

TEST_F(KwdBuildTest, OpenPlatformStoreReadsItsOwnSettings) {
  auto ydz = std::make_shared<KwdStore>(kKwd4YdzBuild);
  auto e = std::make_shared<KwdCustomEvent>();
  e->eventID = "requireApi";
  ydz->storeEvent(e, nullptr);
  ydz->queue()->sync([] {});
  int sends = 0;
  // Reports failure at once, so every send counts as a failed upload.
  const KwdScheduler scheduler(kKwd4YdzBuild, ydz, [&](std::vector<std::string>, std::function<void(bool)> done) {
    ++sends;
    done(false);
  });
  auto sendAndDrain = [&] {
    scheduler.sendCachedEvents(-1);
    // The first pass lets the queued send run. Handling its failure can queue more work on the
    // same queue, and the second pass waits for that.
    ydz->queue()->sync([] {});
    ydz->queue()->sync([] {});
  };

  // Switched off in this build only: nothing goes out.
  Kwd4YdzConfig::getInstance().setStatEnable(false);
  sendAndDrain();
  EXPECT_EQ(sends, 0);
  Kwd4YdzConfig::getInstance().setStatEnable(true);

  // Three failed uploads drop the row here (the full build allows ten).
  for (int i = 0; i < 3; ++i) sendAndDrain();
  EXPECT_EQ(sends, 3);
  EXPECT_EQ(eventRows(*ydz), 0);
}

}  // namespace
}  // namespace kuile::test
