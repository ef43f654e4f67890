/*
 * Follows events from the report call to the place they end up: the local store, the collector, or
 * nowhere. The first half sets a strategy and a network, hands events to KwdApplyReportStrategy
 * and compares the stored rows with the uploads. The second half goes through
 * getSessionIDIsRealTime and reportEvent to see when a session is renewed, which events a new one
 * adds and how many it accepts. Storing and sending run in the background, so the tests settle or
 * wait before they read results, and a manual clock stands in for idle time and periods.
 */
#include <chrono>

#include "tests/analytics/KwdClientFixture.h"

namespace kuile::test {
namespace {

using platform::Json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

std::shared_ptr<KwdCustomEvent> customEvent(const std::string& id, bool realTime = false) {
  auto e = std::make_shared<KwdCustomEvent>();
  e->eventID = id;
  e->isRealTime = realTime;
  return e;
}

// ---- strategies ----

struct StrategyCase {
  int strategy;
  const char* network;  // "none", "cell", "wifi"
  bool smart;
  bool realTime;
  bool uploadFails;
  const char* outcome;  // "stored", "sent", "dropped"
  const char* logLine;  // a line the case must log, or ""
};

class KwdStrategyTable : public KwdClientTest, public ::testing::WithParamInterface<StrategyCase> {};

// Runs one event through one row of the table and checks both ends, so an event that was stored
// and also delivered fails the "sent" case.
TEST_P(KwdStrategyTable, StoresSendsOrDrops) {
  const StrategyCase c = GetParam();
  KwdConfig& config = KwdConfig::getInstance();
  config.setReportStrategy(c.strategy);
  config.setSmartReporting(c.smart);
  setNetwork(c.network);
  if (c.uploadFails) collector_.script({HttpReply::withStatus(500)});
  Kwd::getInstance();
  settle();

  KwdApplyReportStrategy(customEvent("table", c.realTime));
  const std::string outcome = c.outcome;
  if (outcome == "sent") {
    // A delivery gives something to wait for; for "stored" and "dropped" there is no such signal,
    // and settling has to be enough.
    ASSERT_TRUE(collector_.waitForUploads(1, seconds(20)));
  }
  settle();

  const auto stored = storedEvents();
  const auto sent = collector_.events();
  if (outcome == "stored") {
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(*stored[0].find("ei"), Json("table"));
    EXPECT_EQ(sent.size(), c.uploadFails ? 1u : 0u);  // a failed upload still reaches the collector
  } else if (outcome == "sent") {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].find("ei"), Json("table"));
    EXPECT_TRUE(stored.empty());
  } else {
    EXPECT_TRUE(stored.empty());
    // A dropped event may still have been tried once: strategy 7 on Wi-Fi with a failing upload
    // leaves one event at the collector and none in the store.
    EXPECT_EQ(sent.size(), c.uploadFails ? 1u : 0u);
  }
  if (*c.logLine != '\0') {
    EXPECT_NE(log_.text().find(c.logLine), std::string::npos) << log_.text();
  }
}

// Neighbouring rows differ in few settings so that a failure points at its cause. Strategy 3 on
// Wi-Fi is sent with smart reporting and stored without it, and strategy 6 on cellular is sent
// when real-time and stored otherwise. The unknown strategy 8 is stored with no network, refused
// on cellular, and still sent on Wi-Fi when smart reporting is on.
INSTANTIATE_TEST_SUITE_P(
    Strategies, KwdStrategyTable,
    ::testing::Values(
        // No network: every strategy but 7 stores (an unknown number too).
        StrategyCase{1, "none", true, false, false, "stored", "Store event since no active network."},
        StrategyCase{3, "none", true, true, false, "stored", ""},
        StrategyCase{8, "none", false, false, false, "stored", ""},
        StrategyCase{7, "none", true, false, false, "dropped", "Disard event since no active wifi network."},
        // Cellular.
        StrategyCase{1, "cell", true, false, false, "sent", ""},
        StrategyCase{1, "cell", true, false, true, "stored", ""},
        StrategyCase{3, "cell", true, false, false, "stored", ""},
        StrategyCase{4, "cell", false, false, false, "stored", ""},
        StrategyCase{5, "cell", false, false, false, "stored", ""},
        StrategyCase{6, "cell", false, true, false, "sent", ""},
        StrategyCase{6, "cell", false, false, false, "stored", ""},
        StrategyCase{7, "cell", true, false, false, "dropped", "Disard event since no active wifi network."},
        StrategyCase{8, "cell", false, false, false, "dropped", "Not supported report strategy:8"},
        // Wi-Fi: smart reporting sends at once; strategy 7 never stores, not even a failed upload.
        StrategyCase{2, "wifi", true, false, false, "sent", ""},
        StrategyCase{3, "wifi", true, false, false, "sent", ""},
        StrategyCase{3, "wifi", false, false, false, "stored", ""},
        StrategyCase{4, "wifi", false, false, false, "sent", ""},
        StrategyCase{4, "wifi", false, false, true, "stored", ""},
        StrategyCase{7, "wifi", false, false, false, "sent", ""},
        StrategyCase{7, "wifi", false, false, true, "dropped", ""},
        StrategyCase{8, "wifi", true, false, false, "sent", ""}),
    [](const ::testing::TestParamInfo<StrategyCase>& info) {
      // Test names must be unique and made of letters, digits and underscores. Strategy 1 on
      // cellular, smart, with a failing upload becomes "s1_cell_smart_failing_stored".
      const StrategyCase& c = info.param;
      return "s" + std::to_string(c.strategy) + "_" + c.network + (c.smart ? "_smart" : "") +
             (c.realTime ? "_realtime" : "") + (c.uploadFails ? "_failing" : "") + "_" + c.outcome;
    });

TEST_F(KwdClientTest, InstantSendingGoesBehindStoredEventsToKeepTheirOrder) {
  setNetwork("cell");
  Kwd::getInstance();
  // This row is already waiting when the strategy changes to 1, so sending "newer" directly would
  // let it overtake "older".
  KwdStore::getInstance().storeEvent(customEvent("older"), nullptr);
  settle();
  KwdConfig::getInstance().setReportStrategy(1);
  KwdApplyReportStrategy(customEvent("newer"));
  ASSERT_TRUE(waitUntil([&] { return collector_.events().size() == 2; }));
  settle();
  const auto sent = collector_.events();
  EXPECT_EQ(*sent[0].find("ei"), Json("older"));
  EXPECT_EQ(*sent[1].find("ei"), Json("newer"));
  EXPECT_TRUE(storedEvents().empty());
}

// The index moves once for each event sent directly, and once more for the debug line only
// while that line is written.
TEST_F(KwdClientTest, EventIndexAdvancesOncePerDirectSendPlusTheDebugLineWhenOn) {
  setNetwork("cell");
  KwdConfig::getInstance().setReportStrategy(1);
  KwdConfig::getInstance().setDebugEnable(false);
  Kwd::getInstance();
  settle();
  auto sendOne = [&](const std::string& id) {
    // Remembering the count first makes sure that back() below is the event just sent and not the
    // one before it.
    const size_t before = collector_.events().size();
    KwdApplyReportStrategy(customEvent(id));
    // An ASSERT cannot be used here, since it returns without a value and this lambda returns the
    // index.
    EXPECT_TRUE(waitUntil([&] { return collector_.events().size() > before; }));
    settle();
    return *collector_.events().back().find("idx");
  };
  EXPECT_EQ(sendOne("a"), Json(2));
  EXPECT_EQ(sendOne("b"), Json(3));
  KwdConfig::getInstance().setDebugEnable(true);
  // The last event had 3; the debug line takes one step to 4 and the event itself another, to 5.
  EXPECT_EQ(sendOne("c"), Json(5));
  EXPECT_NE(log_.text().find(R"(Report event :{)"), std::string::npos);
}

TEST_F(KwdClientTest, BatchStrategySendsOnceTheBatchIsFull) {
  setNetwork("cell");
  KwdConfig::getInstance().setReportStrategy(2);
  // With a minimum of 3, "a" and "b" stay in the store and "c" completes the batch, which then
  // carries all three.
  KwdConfig::getInstance().setMinBatchReportCount(3);
  Kwd::getInstance();
  KwdApplyReportStrategy(customEvent("a"));
  KwdApplyReportStrategy(customEvent("b"));
  settle();
  EXPECT_EQ(storedEvents().size(), 2u);
  EXPECT_NE(log_.text().find("Stored event count:2"), std::string::npos);
  KwdApplyReportStrategy(customEvent("c"));
  ASSERT_TRUE(collector_.waitForUploads(1, seconds(20)));
  settle();
  EXPECT_EQ(collector_.events().size(), 3u);
}

// The first event finds no time of a last send, so it records the current one and is stored. The
// default period is 1440 minutes: at 1439 the second event still waits, and one minute later the
// third takes the other two along.
TEST_F(KwdClientTest, PeriodicStrategyRecordsTheFirstTimeAndSendsAfterAFullPeriod) {
  platform::ScopedManualClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  setNetwork("cell");
  KwdConfig::getInstance().setReportStrategy(5);
  Kwd::getInstance();
  auto& defaults = platform::UserDefaults::standardUserDefaults();

  KwdApplyReportStrategy(customEvent("first"));
  settle();
  EXPECT_EQ(defaults.integerForKey(kKwdDataSentTsKey), 1'700'000'000);
  EXPECT_EQ(storedEvents().size(), 1u);

  clock.advance(minutes(1439));
  KwdApplyReportStrategy(customEvent("second"));
  settle();
  EXPECT_EQ(storedEvents().size(), 2u);
  EXPECT_TRUE(collector_.events().empty());

  clock.advance(minutes(1));
  KwdApplyReportStrategy(customEvent("third"));
  ASSERT_TRUE(waitUntil([&] { return collector_.events().size() == 3; }));
  settle();
  // A send moves the recorded time to now, 86,400 seconds after the first, so the next period is
  // counted from here.
  EXPECT_EQ(defaults.integerForKey(kKwdDataSentTsKey), 1'700'000'000 + 1440 * 60);
}

// ---- sessions ----

class KwdSessionTest : public KwdClientTest {
 protected:
  void SetUp() override {
    KwdClientTest::SetUp();
    setNetwork("none");  // every event is stored, so the table shows them all
    Kwd::getInstance();
    settle();
  }
  // Settles before reading, because a row still on its way to the store would be missing from the
  // list.
  std::vector<int> storedKinds() {
    settle();
    return kinds(storedEvents());
  }
};

// The repeated check must return the same id and add no rows. Kind 2 comes with the new session;
// kind 1001 follows because jy is set, and the tests below that leave it unset get no such row.
TEST_F(KwdSessionTest, FirstCheckMakesOneSessionWithItsAdditionEvent) {
  KwdConfig::getInstance().setJy("12345");
  const uint32_t id = getSessionIDIsRealTime(false, std::nullopt, false);
  EXPECT_EQ(getSessionIDIsRealTime(false, std::nullopt, false), id);
  EXPECT_EQ(storedKinds(), (std::vector<int>{2, 1001}));
  const auto events = storedEvents();
  EXPECT_EQ(*events[0].find("si"), Json(id));
  EXPECT_EQ(*events[1].find("jy"), Json("12345"));
}

// Two rules can renew a session: 30 seconds of idleness, looked at only when testIdle is true, and
// a change of local date, which applies without it. From 23:59:50, 15 seconds lead to 00:00:05 on
// the next day; from 22:59:50 they lead to 23:00:05 on the same day.
TEST_F(KwdSessionTest, SessionTable) {
  struct Case {
    const char* name;
    const char* start;  // local time of the first check, TZ fixed
    int gapSeconds;
    bool testIdle;
    bool renews;
  } cases[] = {
      {"idle 29 s keeps it", "2026-03-02 10:00:00", 29, true, false},
      {"idle 30 s renews", "2026-03-02 10:00:00", 30, true, true},
      {"30 s without the idle test keeps it", "2026-03-02 10:00:00", 30, false, false},
      {"midnight renews without the idle test", "2026-03-02 23:59:50", 15, false, true},
      {"an hour before midnight keeps it", "2026-03-02 22:59:50", 15, false, false},
  };
  // The date rule works on local time, so the zone is fixed before mktime turns the start into an
  // instant; elsewhere midnight would fall at another moment.
  ScopedTimeZone tz("Asia/Shanghai");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::tm tm{};
    ::strptime(c.start, "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    platform::ScopedManualClock clock(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
    // Without this the session of the previous case would still be current, and the first check
    // might return its id instead of making one at this case's start.
    KwdResetSessionsForTesting();
    const uint32_t first = getSessionIDIsRealTime(c.testIdle, std::nullopt, false);
    clock.advance(seconds(c.gapSeconds));
    const uint32_t second = getSessionIDIsRealTime(c.testIdle, std::nullopt, false);
    EXPECT_EQ(first != second, c.renews);
  }
}

TEST_F(KwdSessionTest, StopSessionLetsTheNextIdleCheckRenew) {
  platform::ScopedManualClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  const uint32_t first = getSessionIDIsRealTime(true, std::nullopt, false);
  // Two seconds are far below the idle limit, so the renewal further down can only come from
  // stopSession. They also matter for the comparison, as an id made in the same second as the
  // first would equal it.
  clock.advance(seconds(2));
  EXPECT_EQ(getSessionIDIsRealTime(true, std::nullopt, false), first);
  Kwd::stopSession();
  EXPECT_NE(getSessionIDIsRealTime(true, std::nullopt, false), first);
}

TEST_F(KwdSessionTest, PerSessionCapDropsTheFourthEventUntilTheNextSession) {
  platform::ScopedManualClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  KwdConfig::getInstance().setMaxSessionStatReportCount(3);
  KwdConfig::getInstance().setReportStrategy(6);       // nothing is sent at a new session
  getSessionIDIsRealTime(false, std::nullopt, false);  // the session-environment event is the first
  // The cap of 3 counts the session's own event: that one, "a" and "b" fill it, and "c" is dropped
  // without a row.
  for (const char* id : {"a", "b", "c"}) reportEvent(customEvent(id));
  EXPECT_EQ(storedKinds(), (std::vector<int>{2, 1000, 1000}));
  // Passing the 30 second limit starts a new session with a fresh count, so its own event and "d"
  // are both accepted.
  clock.advance(seconds(31));
  getSessionIDIsRealTime(true, std::nullopt, false);
  reportEvent(customEvent("d"));
  EXPECT_EQ(storedKinds(), (std::vector<int>{2, 1000, 1000, 2, 1000}));
}

TEST_F(KwdSessionTest, StrategyThreeSendsStoredEventsAtANewSessionBeforeItsOwnEvent) {
  platform::ScopedManualClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  getSessionIDIsRealTime(false, std::nullopt, false);
  reportEvent(customEvent("waiting"));
  EXPECT_EQ(storedKinds(), (std::vector<int>{2, 1000}));
  // The network returns only after both rows are stored, so they are still waiting when the next
  // session begins.
  setNetwork("cell");
  clock.advance(seconds(60));
  getSessionIDIsRealTime(true, std::nullopt, false);
  // The stored ones leave first; the send carries on until the store is empty, so the new
  // session's event may follow in the same round.
  ASSERT_TRUE(collector_.waitForUploads(1, seconds(20)));
  settle();
  // The first upload must hold exactly the old session's two events, in the order they were
  // stored.
  EXPECT_EQ(kinds(*collector_.uploads()[0].decoded.events.asArray()), (std::vector<int>{2, 1000}));
  const auto all = kinds(collector_.events());
  const auto left = storedKinds();
  // Two old events and one new make three, whether the new one was uploaded or is still stored;
  // another sum would mean a lost or doubled event.
  EXPECT_EQ(all.size() + left.size(), 3u);
}

// An id depends on the second it is made in, so generating one at the same instant repeats the
// current id and one second later gives a different one. The result stays below 2 to the power of
// 31, and making it must not replace the current session.
TEST_F(KwdSessionTest, IdsOfOneSecondAreEqualAndErrorIdsLeaveTheSessionAlone) {
  platform::ScopedManualClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  const uint32_t current = getSessionIDIsRealTime(false, std::nullopt, false);
  EXPECT_EQ(generateSessionID(), current);
  clock.advance(seconds(1));
  const uint32_t fresh = generateSessionID();
  EXPECT_NE(fresh, current);
  EXPECT_LT(fresh, 1u << 31);
  EXPECT_EQ(KwdCurrentSessionID(), current);
}

}  // namespace
}  // namespace kuile::test
