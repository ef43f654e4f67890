// kuile starts the analytics client at launch: its first session reaches the collector named in
// the app's settings.

#include <gtest/gtest.h>

#include "analytics/KwdConfig.h"
#include "tests/peers/AnalyticsCollectorPeer.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeer.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::AnalyticsCollectorPeer;
using kuile::test::ChildProcess;
using kuile::test::HttpPeer;
using platform::Json;

TEST(AppAnalyticsE2E, LaunchStartsAnalyticsAndItsFirstSessionReachesTheCollector) {
  kuile::test::TempHome home;
  HttpPeer site;
  site.serveFolder(KUILE_WWW);
  AnalyticsCollectorPeer collector(KwdConfig::kDefaultRc4Key);
  ChildProcess app(
      {KUILE_PROGRAM, "--web", site.url(""), "--config", std::string(KUILE_WWW) + "/config.xml", "--home",
       home.home().string(), "--network", "on"},
      {{"KUILE_ANALYTICS_REPORT_URL", collector.reportUrl()}, {"KUILE_ANALYTICS_APP_KEY", "A1B2C3D4E5F6"}});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(collector.waitForUploads(1, 20s)) << app.output();
  const auto events = collector.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(*events[0].find("et"), Json(2));
  EXPECT_EQ(*events[0].find("ky"), Json("A1B2C3D4E5F6"));
  for (const auto& u : collector.uploads()) {
    EXPECT_EQ(u.path, AnalyticsCollectorPeer::kReportPath);
    EXPECT_TRUE(u.decoded.problems.empty());
  }
  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(20s), 0) << app.output();
}

}  // namespace
