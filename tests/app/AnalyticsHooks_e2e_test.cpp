// The app puts the open-platform analytics build behind the open-platform client's analytics
// seam: the action reports' calls start it with their settings and its events reach the
// collector on the open-platform path. The full client starts at launch and does its store work
// once the start page has loaded.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "analytics/Kwd.h"
#include "analytics/Kwd4Ydz.h"
#include "analytics/Kwd4YdzConfig.h"
#include "analytics/Kwd4YdzDispatcher.h"
#include "analytics/KwdConfig.h"
#include "analytics/KwdDataConfigHolder.h"
#include "analytics/KwdDispatcher.h"
#include "analytics/KwdHelper.h"
#include "analytics/KwdStore.h"
#include "app/AnalyticsHooks.h"
#include "app/AppHooks.h"
#include "openplatform/OpenPlatformAnalytics.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/AppFolders.h"
#include "platform/net/Reachability.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/sqlite/SharedDatabase.h"
#include "platform/web/WebContainerViewController.h"
#include "tests/app/AppFixture.h"
#include "tests/peers/AnalyticsCollectorPeer.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::AnalyticsCollectorPeer;
using platform::Json;

TEST(AnalyticsHooksE2E, OpenPlatformActionReportsGoThroughTheOpenPlatformBuild) {
  kuile::test::TempHome home;
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::onlineViaCellular());
  AnalyticsCollectorPeer collector(Kwd4YdzConfig::kDefaultRc4Key);
  ::setenv("KUILE_ANALYTICS_OPENPLATFORM_REPORT_URL", collector.openPlatformUrl().c_str(), 1);
  AppHooks hooks;
  installAnalyticsHooks(hooks);
  ::unsetenv("KUILE_ANALYTICS_OPENPLATFORM_REPORT_URL");

  // What the open-platform client does when its policy allows reports (strategy 1 here, so the
  // events leave at once).
  auto analytics = openplatform::OpenPlatformAnalytics::current();
  analytics->setSendPeriodMinutes(1440);
  analytics->setReportStrategy(1);
  analytics->setChannel("ReZevudiv");
  analytics->setStatEnable(true);
  analytics->startWithAppkey("Iydz1101");
  analytics->trackCustomEvent("requireApi", {"share/add_share"});
  analytics->reportJy("OPENID");

  ASSERT_TRUE(collector.waitForUploads(3, 20s));  // session, request, account (each alone)
  std::vector<Json> requests;
  bool account = false;
  for (const auto& u : collector.uploads()) {
    EXPECT_EQ(u.path, AnalyticsCollectorPeer::kOpenPlatformPath);
    EXPECT_TRUE(u.decoded.problems.empty());
  }
  for (const auto& e : collector.events()) {
    EXPECT_EQ(*e.find("ky"), Json("Iydz1101"));
    if (e.find("ei")) requests.push_back(e);
    if (e.find("jy") && *e.find("jy") == Json("OPENID")) account = true;
  }
  EXPECT_TRUE(account);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(*requests[0].find("ei"), Json("requireApi"));
  EXPECT_EQ(*requests[0].find("ar"), Json(Json::Array{"share/add_share"}));

  Kwd4Ydz::resetForTesting();
  Kwd4YdzDispatcher::resetForTesting();
  Kwd4YdzConfig::resetForTesting();
  openplatform::OpenPlatformAnalytics::install(nullptr);
  platform::SharedDatabase::resetForTesting();
  platform::Reachability::setOverrideForTesting(std::nullopt);
}

class AnalyticsStartE2E : public kuile::test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Over the cellular network the app's strategy stores every event (on Wi-Fi it sends at once).
    platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::onlineViaCellular());
    ::setenv("KUILE_ANALYTICS_REPORT_URL", collector_.reportUrl().c_str(), 1);
    installAnalyticsHooks(AppHooks::shared());
    ::unsetenv("KUILE_ANALYTICS_REPORT_URL");
  }
  void TearDown() override {
    Kwd::resetForTesting();
    KwdDataConfigHolder::resetForTesting();
    KwdStore::resetForTesting();
    KwdDispatcher::resetForTesting();
    platform::SharedDatabase::resetForTesting();
    KwdConfig::resetForTesting();
    KwdHelper::resetForTesting();
    platform::UserDefaults::resetStandardUserDefaultsForTesting();
    openplatform::OpenPlatformAnalytics::install(nullptr);
    AppFixture::TearDown();
  }

  // The kinds ("et") of the store's events, in the order stored.
  static std::vector<Json> storedKinds() {
    if (Kwd* client = Kwd::existingInstance()) client->getTaskQueue()->sync([] {});
    KwdStore& store = KwdStore::getInstance();
    store.queue()->sync([] {});
    std::vector<Json> kinds;
    std::lock_guard guard(store.lock());
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(store.getDB(), "select content from events order by event_id", -1, &s, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        const auto event = Json::tryParse(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        kinds.push_back(event && event->find("et") ? *event->find("et") : Json());
      }
    }
    sqlite3_finalize(s);
    return kinds;
  }

  AnalyticsCollectorPeer collector_{KwdConfig::kDefaultRc4Key};
};

// The page appears before any disk work of the analytics start: at the page's load no store has
// been opened (so nothing committed or flushed); the launch's session is stored after it.
TEST_F(AnalyticsStartE2E, TheLaunchOpensNoStoreBeforeItsPageHasLoadedAndStoresItsSessionAfter) {
  const auto database = platform::AppFolders::documents() / platform::SharedDatabase::kAnalysisFileName;
  int loads = 0;
  bool storeAtFirstLoad = true;
  auto& center = platform::NotificationCenter::defaultCenter();
  // Observed before the app's own observers, which launch adds.
  const auto token =
      center.addObserver(platform::kWebContainerPageDidLoadNotification, nullptr, [&](const platform::Notification&) {
        if (loads++ == 0) storeAtFirstLoad = std::filesystem::exists(database);
      });
  ASSERT_TRUE(launch());
  center.removeObserver(token);
  ASSERT_GE(loads, 1);
  EXPECT_FALSE(storeAtFirstLoad);
  EXPECT_EQ(storedKinds(), std::vector<Json>{Json(2)});
  EXPECT_EQ(KwdConfig::getInstance().appkey(), settings.analyticsAppKey);
}

}  // namespace
