// The app puts the open-platform analytics build behind the open-platform client's analytics
// seam: the action reports' calls start it with their settings and its events reach the
// collector on the open-platform path.

#include <gtest/gtest.h>

#include "analytics/Kwd4Ydz.h"
#include "analytics/Kwd4YdzConfig.h"
#include "analytics/Kwd4YdzDispatcher.h"
#include "app/AnalyticsHooks.h"
#include "app/AppHooks.h"
#include "openplatform/OpenPlatformAnalytics.h"
#include "platform/net/Reachability.h"
#include "platform/sqlite/SharedDatabase.h"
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

}  // namespace
