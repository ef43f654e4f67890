// The server policy against the open platform's stand-in: fetch, save, reload, refresh.
#include "openplatform/ConfigManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "openplatform/OpenPlatformAnalytics.h"
#include "openplatform/VkpDataReport.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/AppFolders.h"
#include "platform/plist/PropertyList.h"
#include "tests/openplatform/OpenPlatformE2E.h"

namespace openplatform {
namespace {

using kuile::test::OpenPlatformPeer;
using platform::MainQueue;
using platform::PlistValue;
using namespace std::chrono_literals;

class ConfigManagerE2E : public e2e::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    OpenPlatformAnalytics::install(analytics);
  }
  void resetGlobals() override { OpenPlatformAnalytics::install(nullptr); }

  ConfigManager& manager() { return ConfigManager::GetInstance(); }
  std::filesystem::path file() const { return home.home() / "Documents" / "VkpSdkConfig.plist"; }

  // Sends the policy request and waits until its reply has been handled.
  void fetch(const std::string& reply) {
    peer.reply(OpenPlatformPeer::kPolicyPath, reply);
    // Counted before the request goes out, so a call left from an earlier fetch cannot end the
    // wait.
    const auto before = peer.callCount(OpenPlatformPeer::kPolicyPath);
    manager().requestConfig();
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
          return peer.callCount(OpenPlatformPeer::kPolicyPath) > before &&
                 !manager().apiRequest()->request()->loading();
        },
        10s));
  }

  // Gives nothing both for a missing file and for one that does not parse.
  std::optional<PlistValue> savedFile() const {
    auto bytes = platform::readFile(file());
    if (!bytes) return std::nullopt;
    auto v = platform::readPropertyList(*bytes);
    return v ? std::optional<PlistValue>(*v) : std::nullopt;
  }

  const PlistValue& key(const char* k) { return manager().config().at(k); }

  std::shared_ptr<RecordingOpenPlatformAnalytics> analytics = std::make_shared<RecordingOpenPlatformAnalytics>();
};

TEST_F(ConfigManagerE2E, FirstLaunchDefaults) {
  EXPECT_TRUE(manager().isDataReportEnable());
  EXPECT_EQ(key("ConfigTimeFrequency").realValue(), 24.0);
  // A stamp of 0 stands for a policy that was never saved.
  EXPECT_EQ(key("ConfigTimeStamp").realValue(), 0.0);
  EXPECT_EQ(*key("CommonSSOMorviSchema").string(), "ruz");
  EXPECT_EQ(*key("CommonSSoMorviVersion").string(), "3.5.0");
  EXPECT_EQ(key("CommonSSo").int64Value(), 1);
  EXPECT_EQ(key("SafariEnable").boolValue(), true);
  EXPECT_EQ(manager().path(), file().string());
  // Reading the defaults must not create the file; only an accepted reply with a usable setting
  // does.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ConfigManagerE2E, RequestNamesTheApp) {
  // One app id fills both client_id and oauth_consumer_key. Once it is cleared, both are left out
  // rather than sent empty.
  manager().setAppid(std::string("1101234567"));
  fetch(R"({"ret":0})");
  auto c = peer.calls(OpenPlatformPeer::kPolicyPath).at(0);
  EXPECT_EQ(c.method, "GET");
  EXPECT_EQ(c.queryValue("client_id"), "1101234567");
  EXPECT_EQ(c.queryValue("oauth_consumer_key"), "1101234567");
  EXPECT_EQ(c.queryValue("format"), "json");
  EXPECT_EQ(c.queryValue("sdkv"), "2.3");
  EXPECT_TRUE(c.queryValue("status_machine"));
  EXPECT_FALSE(c.queryValue("access_token"));
  EXPECT_FALSE(c.queryValue("openid"));

  manager().setAppid(std::nullopt);
  fetch(R"({"ret":0})");
  c = peer.calls(OpenPlatformPeer::kPolicyPath).at(1);
  EXPECT_FALSE(c.queryValue("client_id"));
  EXPECT_FALSE(c.queryValue("oauth_consumer_key"));
}

TEST_F(ConfigManagerE2E, AcceptedReplyIsSavedAndSwitchesAnalytics) {
  // The reply and the file use different names: Common_ta_enable becomes DataReportEnable,
  // Common_frequency becomes ConfigTimeFrequency. The reply leaves out the version, so the file
  // must hold its default.
  fetch(R"({"ret":0,"Common_ta_enable":0,"Common_frequency":48,"Common_SSO":0,"Common_SSO_MorviSchema":"ruzx"})");
  EXPECT_FALSE(manager().isDataReportEnable());
  EXPECT_EQ(analytics->calls(), std::vector<std::string>{"statEnable 0"});
  auto saved = savedFile();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("DataReportEnable")->boolValue(), false);
  EXPECT_EQ(saved->find("ConfigTimeFrequency")->realValue(), 48.0);
  EXPECT_EQ(saved->find("CommonSSo")->int64Value(), 0);
  EXPECT_EQ(*saved->find("CommonSSOMorviSchema")->string(), "ruzx");
  EXPECT_EQ(*saved->find("CommonSSoMorviVersion")->string(), "3.5.0");  // every key is written
  ASSERT_TRUE(saved->find("ConfigTimeStamp")->realValue());
  // Shows that the stamp is wall time in seconds since 1970, not the default 0 or a time counted
  // from process start.
  EXPECT_GT(*saved->find("ConfigTimeStamp")->realValue(), 1.6e9);
}

TEST_F(ConfigManagerE2E, RefusedOrEmptyRepliesSaveNothing) {
  // The expected analytics calls tell an accepted reply from a refused one. {"ret":0} is accepted
  // and reports the unchanged switch as "statEnable 1", yet it brings no setting and so saves
  // nothing. Values of the wrong kind are skipped in the same way, even without a "ret". A nonzero
  // ret, an error_code or a reply that is no dictionary never reaches analytics.
  struct Case {
    const char* reply;
    std::vector<std::string> analytics;
  } cases[] = {
      {R"({"ret":1,"Common_ta_enable":0})", {}},
      {R"({"ret":0})", {"statEnable 1"}},
      {R"({"Common_frequency":"12","Common_SSO_MorviSchema":5})", {"statEnable 1"}},  // wrong kinds
      {"[]", {}},
      {R"({"error_code":7})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The recorder is shared by all cases, so each starts from an empty list.
    analytics->clear();
    fetch(c.reply);
    EXPECT_EQ(analytics->calls(), c.analytics);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(manager().isDataReportEnable());
    EXPECT_EQ(key("ConfigTimeFrequency").realValue(), 24.0);
  }
  // This value is of the right kind but out of range, so it is raised to 0 instead of being
  // skipped: -5 gives 0, not the default 24.
  fetch(R"({"ret":0,"Common_frequency":-5})");  // a period is never negative
  EXPECT_EQ(key("ConfigTimeFrequency").realValue(), 0.0);
}

TEST_F(ConfigManagerE2E, DamagedFileKeepsTheDefaults) {
  ASSERT_TRUE(platform::ensureDirectory(file().parent_path()));
  // The text breaks off inside a key, so the whole file fails to parse and no value is taken from
  // it.
  ASSERT_TRUE(platform::writeFileAtomically(file(), std::string_view("<plist><dict><key>DataRe")));
  EXPECT_TRUE(manager().isDataReportEnable());
  EXPECT_EQ(*key("CommonSSOMorviSchema").string(), "ruz");

  // Drops the loaded manager, so the next manager() call reads the file written below.
  ConfigManager::resetForTesting();
  // This file parses, and its entries are judged one by one. The string "no" is no boolean and "x"
  // no number, so both defaults stay; -3 is raised to 0; "abc" is taken; the unknown key is
  // dropped.
  PlistValue::Dictionary partly{{"DataReportEnable", PlistValue("no")},
                                {"ConfigTimeFrequency", PlistValue(-3)},
                                {"CommonSSOMorviSchema", PlistValue("abc")},
                                {"CommonSSo", PlistValue("x")},
                                {"Stray", PlistValue(1)}};
  auto bytes = platform::writePropertyList(PlistValue(partly), platform::PlistFormat::Binary);
  ASSERT_TRUE(platform::writeFileAtomically(file(), std::span<const uint8_t>(*bytes)));
  EXPECT_TRUE(manager().isDataReportEnable());
  EXPECT_EQ(key("ConfigTimeFrequency").realValue(), 0.0);
  EXPECT_EQ(*key("CommonSSOMorviSchema").string(), "abc");
  EXPECT_EQ(key("CommonSSo").int64Value(), 1);
  EXPECT_EQ(manager().config().count("Stray"), 0u);
}

// Run as a child of SavedPolicyIsReadByAFreshProcess, in its home.
TEST(ConfigManagerFreshProcess, ReadsTheSavedPolicy) {
  // An ordinary run of the test program has no saved policy to read, so the test runs only when
  // the parent has set the variable.
  if (!std::getenv("KUILE_OPENPLATFORM_FRESH")) GTEST_SKIP() << "runs as a child of SavedPolicyIsReadByAFreshProcess";
  auto& m = ConfigManager::GetInstance();
  // Each expected value differs from its default (true, 24 and "3.5.0"), so it can only have come
  // from the file.
  EXPECT_FALSE(m.isDataReportEnable());
  EXPECT_EQ(m.config().at("ConfigTimeFrequency").realValue(), 12.0);
  EXPECT_EQ(*m.config().at("CommonSSoMorviVersion").string(), "4.0");
}

TEST_F(ConfigManagerE2E, SavedPolicyIsReadByAFreshProcess) {
  fetch(R"({"ret":0,"Common_ta_enable":0,"Common_frequency":12,"Common_SSO_MorviVersion":"4.0"})");
  // The link leads to the running test program, which is started again as the child.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string out;
  const int status = kuile::test::runProcess({self, "--gtest_filter=ConfigManagerFreshProcess.*"}, &out,
                                             {{"KUILE_OPENPLATFORM_FRESH", "1"}});
  EXPECT_EQ(status, 0) << out;
  // The exit status is 0 as well when the child's test is skipped or the filter matches nothing,
  // so the output must also show one passed test.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(ConfigManagerE2E, StalePolicyIsFetchedBeforeAnApiReport) {
  // In place before the fetch, so that the saved stamp comes from the clock that the test moves.
  platform::ScopedManualClock clock;
  fetch(R"({"ret":0,"Common_ta_enable":1})");  // saved now, period 24 h
  ASSERT_TRUE(savedFile());
  analytics->clear();

  // 23 h is inside the 24 h period, so the event goes out alone and the call count stays at the 1
  // of the first fetch.
  clock.clock().setWallNow(clock.clock().wallNow() + 23h);
  VkpDataReport::kwdReportApi("share/add_share");
  EXPECT_EQ(analytics->calls(), std::vector<std::string>{"event requireApi share/add_share"});
  EXPECT_FALSE(manager().apiRequest()->request()->loading());
  EXPECT_EQ(peer.callCount(OpenPlatformPeer::kPolicyPath), 1u);

  // The second step makes 23 + 2 = 25 h, past the period.
  clock.clock().setWallNow(clock.clock().wallNow() + 2h);  // 25 h after the save
  VkpDataReport::kwdReportApi("photo/upload_pic");
  EXPECT_TRUE(manager().apiRequest()->request()->loading());  // asked before the event
  // First the call must arrive, then its reply must be handled; only after that can "statEnable 1"
  // be among the recorded calls.
  ASSERT_TRUE(MainQueue::runUntil([&] { return peer.callCount(OpenPlatformPeer::kPolicyPath) == 2; }, 10s));
  ASSERT_TRUE(MainQueue::runUntil([&] { return !manager().apiRequest()->request()->loading(); }, 10s));
  // The event goes out while the fetch is under way; the fetched policy is applied after it.
  const std::vector<std::string> calls = analytics->calls();
  const auto event = std::find(calls.begin(), calls.end(), "event requireApi photo/upload_pic");
  ASSERT_NE(event, calls.end());
  // The search stops at the event and returns it when nothing was found, so equality means that no
  // "statEnable 1" came before the event.
  EXPECT_EQ(std::find(calls.begin(), event, "statEnable 1"), event);
}

}  // namespace
}  // namespace openplatform
