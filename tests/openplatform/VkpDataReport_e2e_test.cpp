// Action reports and usage events against the open platform's stand-in.
#include "openplatform/VkpDataReport.h"

#include <gtest/gtest.h>

#include "openplatform/ConfigManager.h"
#include "openplatform/OpenPlatformAnalytics.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/peers/OpenPlatformPeer.h"
#include "tests/support/TempHome.h"

namespace openplatform {
namespace {

using kuile::test::OpenPlatformPeer;
using kuile::test::Pairs;
using platform::MainQueue;
using namespace std::chrono_literals;

// Both hosts point at the peer the fixture owns, so reports and policy requests land where the
// tests can count them. The fixture's members are built before SetUp runs, which is why
// peer.host() can already be used there. Usage events take another road, into the recorder.
class VkpDataReportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::resetForTesting();
    OpenPlatformSettings s;
    s.connectCgiHost = peer.host();
    s.reportHost = peer.host();
    OpenPlatformSettings::set(s);
    ConfigManager::resetForTesting();
    OpenPlatformAnalytics::install(analytics);
  }
  // The shared singletons let go of the recorder and the peer's address here, while those members
  // still exist; they are destroyed only after TearDown.
  void TearDown() override {
    ConfigManager::resetForTesting();
    OpenPlatformAnalytics::install(nullptr);
    OpenPlatformSettings::resetForTesting();
    MainQueue::resetForTesting();
  }

  // The n-th report (from 1) as the peer saw it.
  kuile::test::OpenPlatformCall report(std::size_t n) {
    // A timeout marks the test as failed but does not stop it, so the size check below hands back
    // an empty call instead of reading past the end. Passing 0 would wrap n - 1, so counting must
    // start at 1.
    EXPECT_TRUE(MainQueue::runUntil([&] { return peer.callCount(OpenPlatformPeer::kReportPath) >= n; }, 10s));
    auto calls = peer.calls(OpenPlatformPeer::kReportPath);
    return calls.size() >= n ? calls[n - 1] : kuile::test::OpenPlatformCall{};
  }

  kuile::test::TempHome home;
  OpenPlatformPeer peer;
  std::shared_ptr<RecordingOpenPlatformAnalytics> analytics = std::make_shared<RecordingOpenPlatformAnalytics>();
};

TEST_F(VkpDataReportE2E, ActionReportsCarryTheirFields) {
  EXPECT_TRUE(VkpDataReport::reportData(0, "10653", "1101234567", std::nullopt));
  auto c = report(1);
  EXPECT_EQ(c.method, "GET");
  // The second argument travels as nValue and the third as strValue. With no version given, qver
  // falls back to the SDK's own string.
  EXPECT_EQ(c.query, (Pairs{{"strValue", "1101234567"}, {"nValue", "10653"}, {"qver", "ios.SDK.1.8"}, {"tag", "0"}}));
  EXPECT_EQ(c.headers.at("user-agent"), "VornexConnect");

  EXPECT_TRUE(VkpDataReport::reportDataWithTime(0, "10655", "1101234567", 12.9, "v2"));
  c = report(2);
  // The time loses its fraction: 12.9 goes out as 12, where rounding would give 13. The given "v2"
  // replaces the default qver.
  EXPECT_EQ(c.query,
            (Pairs{{"strValue", "1101234567"}, {"nValue", "10655"}, {"qver", "v2"}, {"elt", "12"}, {"tag", "0"}}));

  EXPECT_TRUE(VkpDataReport::reportBonuliDataWithTime("10784", "9", 1.7e9 + 0.5, std::nullopt));
  // 1700000000.5 is cut the same way and written out in full digits, without an exponent.
  EXPECT_EQ(report(3).queryValue("elt"), "1700000000");

  // Without an app id nothing follows the "?".
  EXPECT_TRUE(VkpDataReport::reportBonuliData("10786", std::nullopt, std::nullopt));
  c = report(4);
  EXPECT_TRUE(c.hasQueryMark);
  EXPECT_EQ(c.rawQuery, "");

  EXPECT_TRUE(VkpDataReport::reportData(1, "10653", "1", std::nullopt));  // another flag: nothing sent
  // A missing action id returns false, while the unsent flag above returned true, so true does not
  // mean that a request went out.
  EXPECT_FALSE(VkpDataReport::reportBonuliData(std::nullopt, "1", std::nullopt));
  EXPECT_TRUE(VkpDataReport::reportData(0, "10654", "1", std::nullopt));
  // Four reports came before. Had the flagged call been sent, the fifth would carry 10653.
  EXPECT_EQ(report(5).queryValue("nValue"), "10654");  // the flagged one never went out
}

TEST_F(VkpDataReportE2E, SwitchOffStopsUsageEventsButNotActionReports) {
  // This is a local copy, so an edit to it reaches the manager only through setConfig.
  auto config = ConfigManager::GetInstance().config();
  config.insert_or_assign("DataReportEnable", platform::PlistValue(false));
  ConfigManager::GetInstance().setConfig(config);
  config.insert_or_assign("ConfigTimeStamp", platform::PlistValue(1e12));  // fresh: no policy request

  VkpDataReport::kwdStart("1101234567");
  VkpDataReport::kwdSetAccount("OPENID");
  EXPECT_TRUE(analytics->calls().empty());
  EXPECT_TRUE(VkpDataReport::reportData(0, "10786", "1101234567", std::nullopt));
  EXPECT_EQ(report(1).queryValue("nValue"), "10786");

  config.insert_or_assign("DataReportEnable", platform::PlistValue(true));
  ConfigManager::GetInstance().setConfig(config);
  VkpDataReport::kwdStart("1101234567");
  VkpDataReport::kwdSetAccount("OPENID");
  VkpDataReport::kwdReportApi("shuoshuo/add_topic");
  VkpDataReport::kwdSetEnable(false);
  // The recorder is not cleared between the two halves, so an exact match also shows that the
  // switched-off calls left no entry. The app id is recorded with the prefix Iydz.
  EXPECT_EQ(analytics->calls(), (std::vector<std::string>{"sendPeriodMinutes 1440", "reportStrategy 5",
                                                          "channel ReZevudiv", "start Iydz1101234567", "account OPENID",
                                                          "event requireApi shuoshuo/add_topic", "statEnable 0"}));
  EXPECT_EQ(peer.callCount(OpenPlatformPeer::kPolicyPath), 0u);
}

}  // namespace
}  // namespace openplatform
