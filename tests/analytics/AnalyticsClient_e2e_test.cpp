#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "platform/app/Application.h"
#include "platform/crash/CrashReporter.h"
#include "tests/analytics/KwdClientFixture.h"
#include "tests/peers/SlowLookup.h"

namespace kuile::test {
namespace {

using platform::Json;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kChildRole = "KUILE_ANALYTICS_CHILD_ROLE";
constexpr const char* kChildCollector = "KUILE_ANALYTICS_CHILD_COLLECTOR";

class AnalyticsClientE2E : public KwdClientTest {
 protected:
  // The app's calls: start, sign-in, a custom event.
  static void appCalls() {
    Kwd::startWithAppkey(std::string("K7Q2M9X4B1ZP"));
    Kwd::reportJy(std::string("10001"));
    Kwd::trackCustomEvent(std::string("share"), {Json("space")});
  }
  void expectAppEvents() {
    const auto events = collector_.events();
    const auto k = kinds(events);
    EXPECT_EQ(std::count(k.begin(), k.end(), 2), 1);
    EXPECT_EQ(std::count(k.begin(), k.end(), 1001), 1);  // the sign-in's (no account at the start)
    ASSERT_EQ(std::count(k.begin(), k.end(), 1000), 1);
    for (const auto& e : events) {
      EXPECT_EQ(*e.find("ky"), Json("K7Q2M9X4B1ZP"));
      if (*e.find("et") == Json(1001)) {
        EXPECT_EQ(*e.find("jy"), Json("10001"));
      }
      if (*e.find("et") == Json(1000)) {
        EXPECT_EQ(*e.find("ar"), Json(Json::Array{Json("space")}));
      }
    }
    for (const auto& u : collector_.uploads()) EXPECT_TRUE(u.decoded.problems.empty()) << u.decoded.problems[0];
  }
  // The app's end, which must not wait for the upload under way; the app's events are stored, as the
  // uploads it ended failed.
  void endAndExpectTheAppsEventsKept() {
    auto ended = std::async(std::launch::async, [] {
      platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillTerminateNotification);
    });
    ASSERT_EQ(ended.wait_for(seconds(30)), std::future_status::ready) << "the end waited for the upload";
    const auto stored = kinds(storedEvents());
    EXPECT_EQ(std::count(stored.begin(), stored.end(), 2), 1);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), 1001), 1);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), 1000), 1);
  }
  int runChild(const std::string& role) {
    return runProcess({"/proc/self/exe", "--gtest_filter=AnalyticsClientChild.Runs"}, nullptr,
                      {{kChildRole, role},
                       {kChildCollector, collector_.reportUrl()},
                       {"ASAN_OPTIONS", "handle_segv=0:handle_abort=0:allow_user_segv_handler=1"}});
  }
};

TEST_F(AnalyticsClientE2E, InstantStrategySendsEachEvent) {
  setNetwork("cell");
  KwdConfig::getInstance().setReportStrategy(1);
  appCalls();
  ASSERT_TRUE(waitUntil([&] { return collector_.events().size() >= 3; }));
  settle();
  expectAppEvents();
  EXPECT_TRUE(storedEvents().empty());
}

TEST_F(AnalyticsClientE2E, AtStartStrategySendsStoredEventsWithTheNextSession) {
  platform::ScopedManualClock clock;
  setNetwork("cell");
  appCalls();
  settle();
  EXPECT_TRUE(collector_.events().empty());
  clock.advance(seconds(31));
  Kwd::startNewSession();
  ASSERT_TRUE(collector_.waitForUploads(1, seconds(20)));
  settle();
  // The stored ones went with the new session; its own event waits for the next.
  const auto first = *collector_.uploads()[0].decoded.events.asArray();
  const auto k = kinds(first);
  EXPECT_EQ(k, (std::vector<int>{2, 1001, 1000}));
}

TEST_F(AnalyticsClientE2E, PeriodicStrategySendsAfterTheDay) {
  platform::ScopedManualClock clock;
  setNetwork("cell");
  KwdConfig::getInstance().setReportStrategy(5);
  appCalls();
  settle();
  EXPECT_TRUE(collector_.events().empty());
  clock.advance(minutes(1440));
  Kwd::trackCustomEvent(std::string("later"), {});
  ASSERT_TRUE(waitUntil([&] { return collector_.events().size() >= 4; }));
  settle();
  EXPECT_TRUE(storedEvents().empty());
  EXPECT_EQ(*collector_.events().back().find("ei"), Json("later"));
}

TEST_F(AnalyticsClientE2E, WifiOnlyStrategySendsOnWifiAndDropsOtherwise) {
  setNetwork("wifi");
  KwdConfig::getInstance().setReportStrategy(7);
  appCalls();
  ASSERT_TRUE(waitUntil([&] { return collector_.events().size() >= 3; }));
  settle();
  expectAppEvents();
  setNetwork("cell");
  Kwd::trackCustomEvent(std::string("dropped"), {});
  settle();
  EXPECT_EQ(collector_.events().size(), 3u);
  EXPECT_TRUE(storedEvents().empty());
}

// The app ends while its collector holds an upload unanswered: the end does not wait out the upload's
// time-out, and the events of the uploads it ended are stored for a later run.
TEST_F(AnalyticsClientE2E, TheAppsEndGivesUpAStalledUploadAndKeepsItsEvents) {
  setNetwork("cell");
  KwdConfig::getInstance().setReportStrategy(1);  // each event sent alone, stored when its upload fails
  KwdConfig::getInstance().setUploadTimeoutSeconds(60);
  HttpReply silence = HttpReply::withStatus(200);
  silence.delay = minutes(10);
  collector_.script({silence});
  appCalls();
  ASSERT_TRUE(collector_.waitForUploads(1, seconds(20)));
  endAndExpectTheAppsEventsKept();
}

// The same while the collector's name is being looked up, a lookup that hangs (for minutes, with the
// slow-lookup library, tests/peers/SlowLookup.h): the end does not wait for the lookup either.
TEST_F(AnalyticsClientE2E, TheAppsEndGivesUpAnUploadWhoseLookupHangsAndKeepsItsEvents) {
  if (!runsWithSlowLookups()) return;
  setNetwork("cell");
  KwdConfig::getInstance().setReportStrategy(1);
  KwdConfig::getInstance().setUploadTimeoutSeconds(60);
  KwdConfig::getInstance().setStatReportURL(std::string("http://collector.lookup-hangs.invalid/mstat/report"));
  appCalls();
  ASSERT_TRUE(waitForLookupsBegun(1));
  endAndExpectTheAppsEventsKept();
}

// The same end while a batch of stored events is on its way: its rows stay, their failed sends not
// counted (a row is dropped after too many), and go again from the next start.
TEST_F(AnalyticsClientE2E, TheAppsEndLeavesAStalledBatchsRowsUncounted) {
  platform::ScopedManualClock clock;
  setNetwork("cell");
  KwdConfig::getInstance().setUploadTimeoutSeconds(60);
  appCalls();
  settle();
  HttpReply silence = HttpReply::withStatus(200);
  silence.delay = minutes(10);
  collector_.script({silence});
  clock.advance(seconds(31));
  Kwd::startNewSession();
  ASSERT_TRUE(collector_.waitForUploads(1, seconds(20)));

  auto ended = std::async(std::launch::async, [] {
    platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillTerminateNotification);
  });
  ASSERT_EQ(ended.wait_for(seconds(30)), std::future_status::ready) << "the end waited for the upload";
  auto& store = KwdStore::getInstance();
  store.launch();  // as the next start does
  drainStore();
  std::vector<int> counts;
  {
    std::lock_guard guard(store.lock());
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(store.getDB(), "select send_count from events", -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) counts.push_back(sqlite3_column_int(s, 0));
    }
    sqlite3_finalize(s);
  }
  EXPECT_GE(counts.size(), 3u);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 0), static_cast<std::ptrdiff_t>(counts.size()));
  EXPECT_EQ(store.storedEventCount(), counts.size());
}

TEST_F(AnalyticsClientE2E, CrashOfOneRunIsSentAsAnErrorEventByTheNext) {
  for (const std::string& kind : {std::string("abort"), std::string("segv")}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(runChild("crash-" + kind), -1);
    ASSERT_TRUE(platform::CrashReporter::shared().hasPendingReport());
    const size_t before = collector_.events().size();
    ASSERT_EQ(runChild("report"), 0);
    EXPECT_FALSE(platform::CrashReporter::shared().hasPendingReport());
    std::vector<Json> errors;
    for (size_t i = before; i < collector_.events().size(); ++i) {
      const Json e = collector_.events()[i];
      if (*e.find("et") == Json(3)) errors.push_back(e);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(*errors[0].find("ea"), Json(1));
    const auto* errkv = errors[0].find("errkv");
    ASSERT_TRUE(errkv && errkv->asString());
    const auto kv = Json::tryParse(*errkv->asString());
    ASSERT_TRUE(kv);
    EXPECT_EQ(*kv->find("pcn"), Json("analytics_e2e_tests"));
    EXPECT_TRUE(kv->find("fram") && kv->find("fram")->isNumber());
    EXPECT_TRUE(kv->find("from") && kv->find("from")->isNumber());
    const std::string er = *errors[0].find("er")->asString();
    EXPECT_NE(er.find(kind == "segv" ? "SIGSEGV" : "SIGABRT"), std::string::npos) << er;
  }
  // A clean run after that sends no error event.
  const size_t before = collector_.events().size();
  ASSERT_EQ(runChild("report"), 0);
  for (size_t i = before; i < collector_.events().size(); ++i) EXPECT_NE(*collector_.events()[i].find("et"), Json(3));
}

// Runs only as the child of the test above: a run of the app that crashes, or one that starts
// the client and sends what it finds.
TEST(AnalyticsClientChild, Runs) {
  const char* role = std::getenv(kChildRole);
  if (role == nullptr) GTEST_SKIP() << "runs as a child process only";
  const std::string r = role;
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::onlineViaCellular());
  KwdConfig::getInstance().setStatReportURL(std::string(std::getenv(kChildCollector)));
  KwdConfig::getInstance().setReportStrategy(1);
  Kwd::startWithAppkey(std::string("K7Q2M9X4B1ZP"));
  if (r == "crash-abort") std::abort();
  if (r == "crash-segv") ::raise(SIGSEGV);
  // The report is handled on the task queue; then everything it queued.
  for (int round = 0; round < 4; ++round) {
    Kwd::getInstance().getTaskQueue()->sync([] {});
    KwdDispatcher::getInstance().queue()->sync([] {});
    KwdStore::getInstance().queue()->sync([] {});
  }
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace kuile::test
