/*
 * Drives the static Kwd interface and checks what comes out of it as stored event JSON, as log
 * text and as singleton state. With no network the events pile up in the store, where a test reads
 * them back in order and compares their short keys. Starting the client stores a session event of
 * its own, so tests either expect a leading kind 2 or count from a size taken beforehand. Tests
 * that measure durations hold a manual clock and advance it between the begin and end calls.
 * Refused input is recognised by its log line.
 */
#include <chrono>

#include <filesystem>
#include <fstream>

#include "platform/app/Application.h"
#include "platform/crash/CrashReporter.h"
#include "platform/fs/AppFolders.h"
#include "platform/sqlite/SharedDatabase.h"
#include "tests/analytics/KwdClientFixture.h"

namespace kuile::test {
namespace {

using platform::Json;
using std::chrono::seconds;

// Both settings act on state outside the fixture object, so they apply to client calls made
// anywhere in the test. Strategy 6 with no network is what lets a test treat the store as the full
// record of its reports.
class KwdInterfaceTest : public KwdClientTest {
 protected:
  void SetUp() override {
    KwdClientTest::SetUp();
    setNetwork("none");  // everything reported is stored, in order
    KwdConfig::getInstance().setReportStrategy(6);
  }
  // Settles first, because reports pass through queues before they reach the store. The result is
  // the whole store so far, not what is new since the last call; tests that want the difference
  // take a size before acting.
  std::vector<Json> reported() {
    settle();
    return storedEvents();
  }
  // Searches the text captured so far, so a line stays found once it was written. A match shows
  // that it was logged at some point in the test, not that the latest call logged it; the text has
  // to be specific enough to tell.
  bool logged(const std::string& line) const { return log_.text().find(line) != std::string::npos; }
};

TEST_F(KwdInterfaceTest, StartJoinsKeysAndRefusesAnEmptyOne) {
  Kwd::startWithAppkey(std::string("A"));
  Kwd::startWithAppkey(std::string("B"));
  Kwd::startWithAppkey(std::string(""));
  // Keys add up in call order with a bar between them. The empty third key leaves no trailing bar,
  // which shows it was turned away before joining.
  EXPECT_EQ(KwdConfig::getInstance().appkey(), "A|B");
  EXPECT_TRUE(logged("[ERROR]Failed to start kwd sdk with nil/empty appkey."));
  EXPECT_TRUE(logged("Kwd instance started"));
  // The first start opened the first session.
  const auto events = reported();
  // Fatal on purpose: the next check indexes the first event, which would be undefined on an empty
  // list.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(kinds(events)[0], 2);
}

TEST_F(KwdInterfaceTest, VersionCheckTable) {
  // Versions are compared number by number against 1.4.1. An equal or lower expectation starts the
  // client; 1.10 is refused because 10 is greater than 4, although a comparison as text or as a
  // decimal would put it below.
  struct Case {
    const char* version;
    bool starts;
  } cases[] = {{"1.5", false}, {"1.4.1", true}, {"1.3", true}, {"1.10", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // A refused case leaves statistics switched off and an accepted one leaves a key behind.
    // Resetting both keeps one case from deciding the outcome of the next.
    KwdConfig::getInstance().setStatEnable(true);
    KwdConfig::getInstance().setAppkey(std::nullopt);
    // Refusal has three visible effects that belong together: the call returns false, statistics
    // are turned off and no key is stored.
    EXPECT_EQ(Kwd::startWithAppkey(std::string("K"), c.version), c.starts);
    EXPECT_EQ(KwdConfig::getInstance().statEnable(), c.starts);
    EXPECT_EQ(KwdConfig::getInstance().appkey().has_value(), c.starts);
  }
  EXPECT_TRUE(logged("[ERROR]Current SDK's version 1.4.1 is lower than expected 1.5, use latest Kwd SDK instead."));
}

TEST_F(KwdInterfaceTest, EventsBeforeTheClientWaitInOrderUpTo128AndLeaveWithTheNextOne) {
  // One more than the queue holds: early0 to early127 are kept and early128 is dropped with a log
  // line. The oldest events win, as the check on the stored ids confirms.
  for (int i = 0; i < 129; ++i) {
    auto e = std::make_shared<KwdCustomEvent>();
    e->eventID = "early" + std::to_string(i);
    reportEvent(std::move(e));
  }
  EXPECT_EQ(Kwd::pendingEventCountForTesting(), 128u);
  EXPECT_TRUE(logged("[ERROR]Too many cached sending events befor Kwd started."));
  Kwd::getInstance();
  EXPECT_EQ(Kwd::pendingEventCountForTesting(), 128u);  // nothing reported since
  // The first report made with a client present carries the waiting events out ahead of itself.
  // That gives 128 early events followed by the session at index 128, 129 in total.
  Kwd::startNewSession();
  EXPECT_EQ(Kwd::pendingEventCountForTesting(), 0u);
  const auto events = reported();
  // Fatal because the loop below and the index 128 after it rely on this size.
  ASSERT_EQ(events.size(), 129u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(*events[i].find("ei"), Json("early" + std::to_string(i)));
  EXPECT_EQ(kinds(events)[128], 2);
}

TEST_F(KwdInterfaceTest, EnableFlagOperationsDoNothingBeforeTheClientOrAfterAKill) {
  // Unlike the events handed to reportEvent above, an error tracked before the client exists is
  // discarded at once and does not take a place in the waiting queue.
  Kwd::trackError(std::string("too early"));
  EXPECT_EQ(Kwd::pendingEventCountForTesting(), 0u);
  Kwd::startWithAppkey(std::string("K"));
  KwdHelper::getInstance().setKwdEnableFlag(false);  // what the server's kill entry does
  Kwd::trackCustomEvent(std::string("buy"), {});
  const size_t before = reported().size();
  platform::ScopedManualClock clock;
  clock.advance(seconds(60));
  // The flag does not cover sessions: this call still adds an event of kind 2 after the kill,
  // which is the single addition counted below.
  Kwd::startNewSession();
  const auto events = reported();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(kinds(events).back(), 2);
}

TEST_F(KwdInterfaceTest, PageViews) {
  platform::ScopedManualClock clock;
  Kwd::startWithAppkey(std::string("K"));
  Kwd::trackPageViewBegin(std::string("home"));
  clock.advance(seconds(5));
  Kwd::trackPageViewBegin(std::string("home"));  // duplicate: the first start holds
  EXPECT_TRUE(logged("[ERROR]Duplicate entry page home"));
  clock.advance(seconds(2));
  // Seven seconds after the first begin: 5 before the duplicate and 2 after it. Had the duplicate
  // restarted the timing, the duration would be 2.
  Kwd::trackPageViewEnd(std::string("home"));
  Kwd::trackPageViewBegin(std::string("next"));
  Kwd::trackPageViewEnd(std::string("next"));  // same second: 1
  // Ending a page clears the current page, so nothing is left open when the unmatched end for
  // another name arrives.
  EXPECT_FALSE(Kwd::getInstance().kwdCurrentPage());
  // An end without a begin is logged and yields no view. The count of two further down would show
  // it otherwise.
  Kwd::trackPageViewEnd(std::string("never"));
  EXPECT_TRUE(logged("[ERROR]NULL entry for page:never"));
  Kwd::trackPageViewBegin(std::string(""));
  EXPECT_TRUE(logged("[ERROR]Failed to trace nil/empty page."));

  std::vector<Json> views;
  // Keeps kind 1 alone, since the store also holds the session that the start opened.
  for (const auto& e : reported()) {
    if (*e.find("et") == Json(1)) views.push_back(e);
  }
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(*views[0].find("pi"), Json("home"));
  EXPECT_EQ(*views[0].find("du"), Json(7));
  // The first page has no predecessor, so the key is left out altogether instead of being stored
  // empty. The second view names the page that ended before it.
  EXPECT_EQ(views[0].find("rf"), nullptr);
  EXPECT_EQ(*views[1].find("pi"), Json("next"));
  EXPECT_EQ(*views[1].find("du"), Json(1));
  EXPECT_EQ(*views[1].find("rf"), Json("home"));
}

TEST_F(KwdInterfaceTest, TimingKeys) {
  // A timing is found again by a text key: the event id, a bracket and the arguments run together
  // without separators. In the next case 3, 1.5 and true become 3, 1.5 and 1, hence 31.51.
  EXPECT_EQ(Kwd::getCustomeEventKey("buy", {Json("a"), Json("b")}), "buy[ab");
  EXPECT_EQ(Kwd::getCustomeEventKey("buy", {Json(3), Json(1.5), Json(true)}), "buy[31.51");
  EXPECT_EQ(Kwd::getCustomeKeyValueEventKey("buy", {{"level", Json(3)}}), "buy{level3");
  // The order in which the pairs are written must not change the key, or an end call listing them
  // differently would miss its begin.
  EXPECT_EQ(Kwd::getCustomeKeyValueEventKey("buy", {{"b", Json("2")}, {"a", Json(1)}}),
            Kwd::getCustomeKeyValueEventKey("buy", {{"a", Json(1)}, {"b", Json("2")}}));
}

TEST_F(KwdInterfaceTest, CustomTimings) {
  platform::ScopedManualClock clock;
  Kwd::startWithAppkey(std::string("K"));
  struct Case {
    const char* name;
    Json::Array beginArgs, endArgs;
    int wait;
    std::optional<int> du;  // nullopt: no timing found
  } cases[] = {
      {"same arguments", {Json("a"), Json("b")}, {Json("a"), Json("b")}, 3, 3},
      {"same second", {Json("x")}, {Json("x")}, 0, 1},
      {"other arguments", {Json("a")}, {Json("b")}, 1, std::nullopt},
      {"fewer arguments", {Json("a"), Json("b")}, {Json("a")}, 1, std::nullopt},
  };
  // The case name doubles as the event id, so timings left open by the mismatching cases cannot
  // collide with those of a later case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = reported().size();
    Kwd::trackCustomEventBegin(std::string(c.name), c.beginArgs);
    // The wait becomes the duration, 3 seconds giving 3, except that a wait of 0 is reported as 1,
    // as with page views.
    clock.advance(seconds(c.wait));
    Kwd::trackCustomEventEnd(std::string(c.name), c.endArgs);
    const auto events = reported();
    if (c.du) {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(*events.back().find("du"), Json(*c.du));
      EXPECT_EQ(*events.back().find("ei"), Json(c.name));
    } else {
      EXPECT_EQ(events.size(), before);
      // The bracket after the name is the start of the timing key, so this matches the failed
      // lookup of this very case and not one from another row.
      EXPECT_TRUE(logged(std::string("[ERROR]NULL key ") + c.name + "["));
    }
  }
  // Key-value timings: an equal dictionary closes it.
  Kwd::trackCustomKeyValueEventBegin(std::string("kv"), {{"level", Json(3)}, {"mode", Json("hard")}});
  // The same pairs in another order give the same key, so this counts as a second begin and is
  // refused. The logged key lists level before mode although mode was passed first.
  Kwd::trackCustomKeyValueEventBegin(std::string("kv"), {{"mode", Json("hard")}, {"level", Json(3)}});
  EXPECT_TRUE(logged("[ERROR]Duplicate key kv{level3modehard for event_id:kv"));
  clock.advance(seconds(2));
  Kwd::trackCustomKeyValueEventEnd(std::string("kv"), {{"mode", Json("hard")}, {"level", Json(3)}});
  const auto events = reported();
  EXPECT_EQ(*events.back().find("du"), Json(2));
}

TEST_F(KwdInterfaceTest, TimingTableIsBounded) {
  Kwd::startWithAppkey(std::string("K"));
  // With room for two timings, a and b fill the table and c is turned away. Its end call then
  // finds nothing to close, so the store stays the same size.
  KwdConfig::getInstance().setMaxParallelTimingEvents(2);
  Kwd::trackCustomEventBegin(std::string("a"), {});
  Kwd::trackCustomEventBegin(std::string("b"), {});
  Kwd::trackCustomEventBegin(std::string("c"), {});
  EXPECT_TRUE(logged("[ERROR]Too many parallel events in memory."));
  const size_t before = reported().size();
  Kwd::trackCustomEventEnd(std::string("c"), {});
  EXPECT_EQ(reported().size(), before);
}

TEST_F(KwdInterfaceTest, ReportJyStoresTheAccountAndSendsAForcedAddition) {
  Kwd::startWithAppkey(std::string("K"));
  Kwd::reportJy(std::string("-1294967296"));
  // Reporting the same account again is deliberate: the addition is forced, so an unchanged value
  // still produces a second event. The value is kept and sent as text, not as a number.
  Kwd::reportJy(std::string("-1294967296"));
  EXPECT_EQ(KwdConfig::getInstance().jy(), "-1294967296");
  int additions = 0;
  for (const auto& e : reported()) {
    if (*e.find("et") == Json(1001)) {
      ++additions;
      EXPECT_EQ(*e.find("jy"), Json("-1294967296"));
    }
  }
  EXPECT_EQ(additions, 2);
}

TEST_F(KwdInterfaceTest, BackgroundEndsThePageAndComingBackLaterStartsASessionAndThePage) {
  platform::ScopedManualClock clock;
  Kwd::startWithAppkey(std::string("K"));
  Kwd::trackPageViewBegin(std::string("home"));
  clock.advance(seconds(4));
  auto& center = platform::NotificationCenter::defaultCenter();
  // The four notifications are posted in the order of a real trip to the background and back. The
  // page is timed up to the departure, so the 40 seconds away appear in neither page view.
  center.post(platform::kApplicationWillResignActiveNotification);
  center.post(platform::kApplicationDidEnterBackgroundNotification);
  clock.advance(seconds(40));
  center.post(platform::kApplicationWillEnterForegroundNotification);
  center.post(platform::kApplicationDidBecomeActiveNotification);
  clock.advance(seconds(3));
  // The test made no second begin for this page; coming back reopened it. This end therefore
  // closes a view of 3 seconds, while the earlier one was stored with 4.
  Kwd::trackPageViewEnd(std::string("home"));
  EXPECT_EQ(kinds(reported()), (std::vector<int>{2, 1, 2, 1}));
  const auto events = reported();
  EXPECT_EQ(*events[1].find("du"), Json(4));
  EXPECT_EQ(*events[3].find("du"), Json(3));
  // The return opened a new session, and the resumed page view has to carry the new session's si
  // value, not that of the session before the background.
  EXPECT_NE(*events[0].find("si"), *events[2].find("si"));
  EXPECT_EQ(*events[2].find("si"), *events[3].find("si"));
}

TEST_F(KwdInterfaceTest, OtherReportsAndTheirArgumentChecks) {
  Kwd::startWithAppkey(std::string("K"));
  Kwd::trackError(std::string(""));
  Kwd::trackException(std::nullopt);
  // A missing id is refused here, but an empty one is accepted further down. The key-value variant
  // also refuses an empty id, which is why its log line says nil/empty and this one just nil.
  Kwd::trackCustomEvent(std::nullopt, {});
  Kwd::trackCustomKeyValueEvent(std::string(""), {});
  // The object exists but its interface name is unset, which is refused like a missing object and
  // with the same message.
  Kwd::reportAppMonitorStat(std::make_shared<KwdAppMonitorStat>());
  Kwd::trackGameUser(std::nullopt, std::nullopt, std::nullopt);
  for (const char* line : {"[ERROR]Failed to trace nil/empty error.", "[ERROR]Failed to trace nil exception.",
                           "[ERROR]Failed to trace nil event_id.", "[ERROR]Failed to trace nil/empty event_id.",
                           "[ERROR]Invalid arguments for reportAppMonitorStat:NULL stat object or null interface name "
                           "in stat object.",
                           "[ERROR]Invalid arguments for trackGameUser: null uid."}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  // Taken after the refused calls, so the six accepted ones below are found by their offset from
  // this size.
  const size_t before = reported().size();
  Kwd::trackError(std::string("broken"));
  Kwd::trackException(Kwd::Exception{"NSRangeException", {"0 app", "1 main"}});
  Kwd::trackCustomEvent(std::string(""), {Json(1)});  // an empty id is accepted
  Kwd::reportAccount(std::string("acct"), 0x1ff, std::string("ext"));
  Kwd::trackGameUser(std::string("u"), std::string("w"), std::string("9"));
  auto stat = std::make_shared<KwdAppMonitorStat>();
  stat->interface = "login";
  Kwd::reportAppMonitorStat(stat);
  const auto events = reported();
  ASSERT_EQ(events.size(), before + 6);
  const auto all = kinds(events);
  // Compares just the tail added by the six calls, in call order; the 1002 after the 1003 is the
  // monitor report that was made last. The cast gives the iterator arithmetic a signed offset.
  EXPECT_EQ(std::vector<int>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<int>{3, 3, 1000, 1001, 1003, 1002}));
  EXPECT_EQ(*events[before].find("ea"), Json(0));
  EXPECT_EQ(*events[before + 1].find("ea"), Json(1));
  const std::string er = *events[before + 1].find("er")->asString();
  // A search from the back limited to position 0 is a starts-with test: the exception's name, a
  // line break, then the opening of the stack list.
  EXPECT_EQ(er.rfind("NSRangeException\n(", 0), 0u) << er;
  // The low byte of 0x1ff is 0xff, which reads as -1 once it is taken as a signed 8-bit value.
  EXPECT_EQ(KwdConfig::getInstance().accountType(), -1);  // 0x1ff kept in 8 bits
}

TEST_F(KwdInterfaceTest, StopSessionAndCommitBeforeTheClientOnlyLog) {
  Kwd::stopSession();
  Kwd::commitCachedStats(-1);
  EXPECT_TRUE(logged("[WARN]Kwd's init method is NOT invoked."));
  // Neither call may create the client as a side effect. The lookup used here does not create one
  // either, so a null result is meaningful.
  EXPECT_EQ(Kwd::existingInstance(), nullptr);
}

TEST_F(KwdInterfaceTest, StartUpReportsThroughTheClientItIsMaking) {
  // A stored configuration the holder cannot decode makes it report an error from inside the
  // client's start-up: that must not wait on the start-up itself.
  KwdStore::getInstance().storeConfig(KwdDataConfig{1, "not json", "", 9});
  // The bad configuration must be in the store before the client starts, or the start-up would not
  // come across it.
  drainStore();
  Kwd::startWithAppkey(std::string("K"));
  settle();
  // Getting this far is part of the result: a start-up that waited on itself would hang in the
  // lines above.
  EXPECT_NE(Kwd::existingInstance(), nullptr);
}

// A start whose store work the app holds (until its first page has loaded) makes no store, and so
// commits nothing, before the release; then its launch's session comes first, with its time.
TEST_F(KwdInterfaceTest, AHeldStartTouchesNoStoreUntilReleasedAndKeepsItsEventsTimesAndOrder) {
  platform::ScopedManualClock clock;
  const auto database = platform::AppFolders::documents() / platform::SharedDatabase::kAnalysisFileName;
  // Read before the clock moves, in whole seconds like the ts values it is compared with.
  const auto launched = std::chrono::duration_cast<seconds>(platform::wallClockNow().time_since_epoch()).count();
  // The hold has to be in place before the start, because the start is what would otherwise open
  // the store.
  Kwd::holdStoreUntilReleased();
  Kwd::startWithAppkey(std::string("K"));
  Kwd::trackCustomEvent(std::string("early"), {});
  // Separates the time of the calls from the time of the release. Events stamped on release would
  // be 5 seconds late and fail the ts checks below.
  clock.advance(seconds(5));
  EXPECT_FALSE(std::filesystem::exists(database));
  EXPECT_EQ(Kwd::pendingEventCountForTesting(), 0u);  // on the task queue, not lost

  Kwd::releaseStore();
  const auto events = reported();
  EXPECT_EQ(kinds(events), (std::vector<int>{2, 1000}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].find("ts")->asNumber(), static_cast<double>(launched));
  EXPECT_EQ(*events[1].find("ts")->asNumber(), static_cast<double>(launched));
  EXPECT_EQ(*events[0].find("si"), *events[1].find("si"));
  // The index must rise with the order of the calls, so the session that was held back still gets
  // the lower number.
  EXPECT_LT(*events[0].find("idx")->asNumber(), *events[1].find("idx")->asNumber());
}

// The system ends the app before its page has loaded: the launch's events are stored all the same.
TEST_F(KwdInterfaceTest, TheAppsEndReleasesAHeldStartAndStoresItsEvents) {
  Kwd::holdStoreUntilReleased();
  Kwd::startWithAppkey(std::string("K"));
  Kwd::trackCustomEvent(std::string("early"), {});
  // Nothing calls releaseStore() here; the notification alone has to let the held work run and
  // finish before the store is closed.
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillTerminateNotification);
  // Closed by the end; reading reopens it.
  EXPECT_EQ(kinds(storedEvents()), (std::vector<int>{2, 1000}));
}

// Adds control over the process-wide crash reporter: a test can plant a pending report and replace
// the host figures that go into the error event.
class KwdCrashHookTest : public KwdInterfaceTest {
 protected:
  // The reporter is shared by the whole process, so a planted report or replaced figure would
  // carry over into later tests. It is reset before the base fixture is taken down.
  void TearDown() override {
    platform::CrashReporter::setHostFiguresForTesting(nullptr, nullptr);
    platform::CrashReporter::shared().resetForTesting();
    KwdInterfaceTest::TearDown();
  }
  // Puts a report where the reporter looks for one left by an earlier run. The folder is made
  // first because opening a stream does not create it, and the temporary stream closes at the end
  // of its statement, so the text is complete when the client reads it.
  static void leaveReport(const std::string& text) {
    auto& reporter = platform::CrashReporter::shared();
    std::filesystem::create_directories(reporter.reportPath().parent_path());
    std::ofstream(reporter.reportPath()) << text;
  }
};

TEST_F(KwdCrashHookTest, ReportBecomesAnErrorEventWithFallbackFiguresAndIsPurged) {
  platform::CrashReporter::setHostFiguresForTesting([] { return std::nullopt; }, [] { return std::nullopt; });
  leaveReport("KUILE-CRASH 1\nsignal 11\nsignal-name SIGSEGV\npid 9\nprocess kuile\ntime 1\nend\n");
  Kwd::startWithAppkey(std::string("K"));  // the hook is off in these tests: run it by hand
  // Runs on the client's task queue and waits for it, so the report has been handled and removed
  // by the time the next line looks.
  Kwd::getInstance().getTaskQueue()->sync([] { Kwd::getInstance().handleCrashReport(); });
  EXPECT_FALSE(platform::CrashReporter::shared().hasPendingReport());
  std::vector<Json> errors;
  for (const auto& e : reported()) {
    if (*e.find("et") == Json(3)) errors.push_back(e);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].find("ea"), Json(1));
  // The errkv value is JSON text held inside the event's own JSON, so it needs a second parse
  // before its keys can be read.
  const auto kv = Json::tryParse(*errors[0].find("errkv")->asString());
  // With neither host figure available, fram falls back to the largest signed 32-bit value and
  // from to 0. The process name still comes from the report's own text.
  EXPECT_EQ(*kv->find("fram"), Json(2147483647));
  EXPECT_EQ(*kv->find("from"), Json(0));
  EXPECT_EQ(*kv->find("pcn"), Json("kuile"));
}

TEST_F(KwdCrashHookTest, UndecodableReportIsLoggedAndPurgedWithoutAnEvent) {
  leaveReport("not a report");
  Kwd::startWithAppkey(std::string("K"));
  // Taken after the start, so its session event is already counted and any growth would come from
  // the bad report.
  const size_t before = reported().size();
  Kwd::getInstance().getTaskQueue()->sync([] { Kwd::getInstance().handleCrashReport(); });
  EXPECT_TRUE(logged("Could not parse crash report"));
  // A report that cannot be read is removed as well; left in place it would still be pending at
  // the next start.
  EXPECT_FALSE(platform::CrashReporter::shared().hasPendingReport());
  EXPECT_EQ(reported().size(), before);
}

TEST_F(KwdCrashHookTest, WithTheHookOffAPendingReportStays) {
  leaveReport("KUILE-CRASH 1\nsignal 6\npid 9\nend\n");
  Kwd::startWithAppkey(std::string("K"));
  // Lets the start-up work finish first; otherwise the report could still be there merely because
  // nothing had run yet.
  settle();
  EXPECT_TRUE(platform::CrashReporter::shared().hasPendingReport());
  EXPECT_FALSE(platform::CrashReporter::shared().isEnabled());
}

}  // namespace
}  // namespace kuile::test
