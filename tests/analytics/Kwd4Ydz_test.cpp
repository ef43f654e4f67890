/*
 * Drives the open-platform client through its static functions and checks the rows left in its
 * table or the uploads at the collector. Tests that read tracked rows go offline first, so that
 * events stay in the table in the order they were made. The work runs on queues, so results are
 * read after settle(), which storedEvents() also calls. Several tests look at the full build's
 * settings, client or store as well, to show that the two builds stay apart.
 */
#include "analytics/Kwd.h"
#include "analytics/Kwd4YdzDataConfigHolder.h"
#include "platform/dispatch/Clock.h"
#include "tests/analytics/Kwd4YdzFixture.h"

namespace kuile::test {
namespace {

using platform::Json;
using std::chrono::seconds;

TEST_F(Kwd4YdzTest, GoldenJsonOfEachKind) {
  platform::DeviceOverrides o;
  o.currentWifiNetwork.setAbsent();
  platform::Device::setOverridesForTesting(o);
  auto& c = Kwd4YdzConfig::getInstance();
  c.setAppkey("Iydz42");
  c.setChannel("ReZevudiv");
  c.setJy("open-id");
  // The full build's settings never reach this build's events.
  KwdConfig::getInstance().setAppkey("FULL");
  KwdConfig::getInstance().setPushDeviceToken("tok");

  // Fixes the time and session number, which would otherwise differ between runs, so the JSON can
  // be compared as exact text. It returns the pointer with its concrete type, so fields of one
  // kind can still be set afterwards.
  auto stamp = [](auto e) {
    e->ts = 1700000000;
    e->sid = 7;
    return e;
  };
  auto session = stamp(std::make_shared<Kwd4YdzSessionEnv>());
  auto custom = stamp(std::make_shared<Kwd4YdzCustomEvent>());
  custom->eventID = "requireApi";
  custom->args = Json::Array{"share/add_share"};
  // The field is unsigned, but the JSON shows it as a signed 32-bit number: 0xFFFFFFFE is
  // 4294967294, and less 4294967296 that gives the -2 expected below.
  custom->duration = 0xFFFFFFFE;  // a clock that went back two seconds
  auto addition = stamp(std::make_shared<Kwd4YdzAdditionEvent>());

  // Members are written in key order. "ar", "du" and "ei" sort before "et", so the custom row can
  // put its own members in front of this block. "jy" sorts between "et" and "ky", so the addition
  // row is written out in full. The %d is replaced as plain text by with().
  const std::string common = R"("et":%d,"ky":"Iydz42","si":7,"ts":1700000000,"ui":"DEV-1")";
  auto with = [&](int et) {
    std::string s = common;
    s.replace(s.find("%d"), 2, std::to_string(et));
    return s;
  };
  struct Row {
    const char* kind;
    std::shared_ptr<Kwd4YdzEvent> event;
    std::string want;
  } rows[] = {
      // The session row's common members sit between "ev" and "ut" in key order.
      {"session env", session,
       R"({"cfg":{"1":{},"2":{}},"et":2,"ev":{"av":"2.1.0","ch":"ReZevudiv","cn":"WIFI","lg":"en",)"
       R"("md":"iPhone5,2","mf":"iPhone","op":"46000","os":2,"ov":"9.0","sr":"640x1136","sv":"0.5.5",)"
       R"("tz":"Asia/Shanghai"},"ky":"Iydz42","si":7,"ts":1700000000,"ui":"DEV-1","ut":0})"},
      {"custom", custom, R"({"ar":["share/add_share"],"du":-2,"ei":"requireApi",)" + with(1000) + "}"},
      {"addition", addition, R"({"et":1001,"jy":"open-id","ky":"Iydz42","si":7,"ts":1700000000,"ui":"DEV-1"})"},
  };
  for (auto& row : rows) EXPECT_EQ(row.event->toJsonString(), row.want) << row.kind;
}

TEST_F(Kwd4YdzTest, StartKeepsTheLastKeyAndAnEarlyEventMakesTheClient) {
  setNetwork("none");  // every event is stored
  Kwd4Ydz::trackCustomEvent("early", {});
  ASSERT_NE(Kwd4Ydz::existingInstance(), nullptr);
  settle();  // stored before any key was set
  Kwd4Ydz::startWithAppkey("Iydz1");
  Kwd4Ydz::startWithAppkey("");
  Kwd4Ydz::startWithAppkey("Iydz2");
  Kwd4Ydz::trackCustomEvent("late", {});
  const auto events = storedEvents();
  // The first event opened the session: its environment, then the event itself, without a key.
  ASSERT_EQ(ids(events), (std::vector<std::string>{"et2", "early", "late"}));
  // The member is absent, not empty. A row keeps the key that was set when it was stored, so the
  // later start calls do not fill it in.
  EXPECT_EQ(events[1].find("ky"), nullptr);
  EXPECT_EQ(*events[2].find("ky"), Json("Iydz2"));
  EXPECT_EQ(Kwd4YdzConfig::getInstance().appkey(), "Iydz2");
  // The full client was never made and its file has no rows.
  EXPECT_EQ(Kwd::existingInstance(), nullptr);
  EXPECT_EQ(KwdStore::getInstance().getStoredEventsNum(), 0u);
}

TEST_F(Kwd4YdzTest, TimingsAndTheAdditionEvent) {
  // With a clock that moves only when told to, the durations below are exact.
  platform::ScopedManualClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  setNetwork("none");
  Kwd4Ydz::reportJy("open-id");
  Kwd4Ydz::trackCustomEventBegin("pay", {"a"});
  Kwd4Ydz::trackCustomEventBegin("pay", {"a"});  // duplicate: nothing
  Kwd4Ydz::trackCustomEventEnd("pay", {"a"});    // same second: 1
  Kwd4Ydz::trackCustomEventEnd("pay", {"a"});    // no longer open: nothing
  Kwd4Ydz::trackCustomKeyValueEventBegin("kv", Json::Object{{"level", 3}});
  // A timing is matched by its id and its properties together. The end with level 4 finds no
  // partner and leaves the level 3 timing open, which then ends with the full five seconds.
  clock.advance(seconds(5));
  Kwd4Ydz::trackCustomKeyValueEventEnd("kv", Json::Object{{"level", 4}});  // other properties: nothing
  Kwd4Ydz::trackCustomKeyValueEventEnd("kv", Json::Object{{"level", 3}});
  Kwd4Ydz::trackCustomKeyValueEvent("", {});  // empty id: nothing
  const auto events = storedEvents();
  // Rows without an event id are listed as "et" and their kind. The ignored calls leave no row, so
  // the two timed events come straight after the session's own rows.
  ASSERT_EQ(ids(events), (std::vector<std::string>{"et2", "et1001", "et1001", "pay", "kv"}));
  EXPECT_EQ(*events[1].find("jy"), Json("open-id"));
  EXPECT_EQ(*events[3].find("du"), Json(1));
  EXPECT_EQ(*events[4].find("du"), Json(5));
  EXPECT_EQ(*events[4].find("kv"), Json(Json::Object{{"level", 3}}));
}

TEST_F(Kwd4YdzTest, StrategyTable) {
  // One tracked event for each combination of strategy, network and smart flag. Strategy 7 shows
  // all three outcomes: with the flag on, the event is stored offline, sent on Wi-Fi and dropped
  // on cellular; with it off, even Wi-Fi drops it.
  struct Case {
    int strategy;
    const char* network;
    bool smart;
    const char* want;  // "stored", "sent" or "dropped"
  } cases[] = {
      {7, "none", true, "stored"},   {7, "wifi", true, "sent"},  {7, "cell", true, "dropped"},
      {7, "wifi", false, "dropped"}, {1, "cell", false, "sent"}, {3, "cell", false, "stored"},
      {4, "cell", false, "stored"},  {4, "wifi", false, "sent"}, {6, "wifi", false, "stored"},
      {0, "cell", false, "dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.strategy) + " " + c.network);
    // Each case starts with a new client, and its session is opened offline. The environment row
    // is then already in the table when the counts are taken, and the tracked event is the only
    // thing that can change them.
    Kwd4Ydz::resetForTesting();
    setNetwork("none");
    Kwd4Ydz::startWithAppkey("Iydz1");  // the session's environment is stored
    settle();
    const size_t before = storedEvents().size();
    const size_t uploads = collector_.uploads().size();
    setNetwork(c.network);
    Kwd4YdzConfig::getInstance().setReportStrategy(c.strategy);
    Kwd4YdzConfig::getInstance().setSmartReporting(c.smart);
    Kwd4Ydz::trackCustomEvent("e", {});
    settle();
    const std::string want = c.want;
    if (want == "sent") {
      ASSERT_TRUE(collector_.waitForUploads(uploads + 1, seconds(20)));
      // The old count is the index of the first new upload: after two earlier uploads, the new one
      // is at index 2.
      const auto sent = collector_.uploads()[uploads];
      EXPECT_EQ(sent.path, "/jyconnectutil/sdk");
      EXPECT_TRUE(sent.decoded.problems.empty());
    } else {
      EXPECT_EQ(collector_.uploads().size(), uploads);
    }
    settle();
    const size_t rows = storedEvents().size();
    if (want == "stored") {
      EXPECT_EQ(rows, before + 1);
    } else if (want == "dropped") {
      EXPECT_EQ(rows, before);
    }
    Kwd4YdzConfig::resetForTesting();
    // Resetting the settings also drops the collector's address, so it is put back before the next
    // case can send.
    Kwd4YdzConfig::getInstance().setStatReportURL(collector_.openPlatformUrl());
  }
}

TEST_F(Kwd4YdzTest, StatEnableOffStopsEveryOperation) {
  setNetwork("none");
  // Switched off before the first call, because a tracking call would otherwise create the client.
  // With it off, the start call does not even record the key.
  Kwd4YdzConfig::getInstance().setStatEnable(false);
  Kwd4Ydz::startWithAppkey("Iydz1");
  Kwd4Ydz::trackCustomEvent("e", {});
  Kwd4Ydz::reportJy("x");
  EXPECT_EQ(Kwd4Ydz::existingInstance(), nullptr);
  EXPECT_FALSE(Kwd4YdzConfig::getInstance().appkey());
}

TEST_F(Kwd4YdzTest, UserRecordIsLoadedAtStartFromThisBuildsFile) {
  setNetwork("none");
  Kwd4Ydz::startWithAppkey("Iydz1");
  // The user record is read by queued work, so the store is asked only after the queues are empty.
  settle();
  auto& store = *Kwd4Ydz::getInstance().store();
  EXPECT_EQ(store.getKwdStoredUDID(), "DEV-1");
  EXPECT_EQ(KwdStore::getInstance().getKwdStoredUDID(), "");  // the full build's file has no user
}

}  // namespace
}  // namespace kuile::test
