/*
 * Takes analytics events from the store through the scheduler to a fake collector, then checks
 * what arrived and what is still in the table. Each upload test fills the store, drains its queue,
 * calls sendCachedEvents(-1) and polls, because the send completes on other queues. The collector
 * answers from a script, so the script is set before the send that should meet it. Configuration
 * replies are followed further: into the settings, into the stored record that a child process
 * reads, and into speed-test rows that a later send uploads.
 */
#include <fstream>

#include "tests/analytics/AnalyticsFixture.h"
#include "tests/peers/AnalyticsCollectorPeer.h"
#include "tests/peers/TcpPeer.h"

namespace kuile::test {
namespace {

using platform::Json;

// Environment variable that carries the output path to the child process. When it is unset the
// child-only test skips itself, so an ordinary run of the whole binary is not affected.
constexpr const char* kChildOut = "KUILE_ANALYTICS_CHILD_OUT";

class AnalyticsUploadE2E : public AnalyticsTest {
 protected:
  // The base set-up runs first, so the address and key set here are applied on top of it. The key
  // comes back as "ky" in the uploaded events.
  void SetUp() override {
    AnalyticsTest::SetUp();
    KwdConfig::getInstance().setStatReportURL(collector_.reportUrl());
    KwdConfig::getInstance().setAppkey("APPKEY");
  }

  // Cycles through three kinds of event by i % 3 and puts i into the text that identifies each
  // one, so different numbers never give the same text: 0 gives "ev0", 1 gives "page1", 2 gives
  // "error 2".
  static std::shared_ptr<KwdEvent> eventNumber(int i) {
    switch (i % 3) {
      case 0: {
        auto e = std::make_shared<KwdCustomEvent>();
        e->eventID = "ev" + std::to_string(i);
        e->kvs = Json::Object{{"n", i}};
        return e;
      }
      case 1: {
        auto e = std::make_shared<KwdPageView>();
        e->page = "page" + std::to_string(i);
        e->duration = static_cast<uint32_t>(i);
        return e;
      }
      default: {
        auto e = std::make_shared<KwdErrorEvent>();
        e->error = "error " + std::to_string(i);
        return e;
      }
    }
  }

  // Rows of the events table as their JSON objects, whatever their status.
  static std::vector<Json> storedEvents() {
    // Events are written on the store's queue, so the table is read only after that queue has
    // caught up.
    drainStore();
    return storedEventRows(KwdStore::getInstance());
  }

  // Constructed before SetUp runs, so its address is ready when SetUp passes it to the settings.
  // It is given the configured key so that both sides work from the same one.
  AnalyticsCollectorPeer collector_{KwdConfig::getInstance().rc4Key()};
};

TEST_F(AnalyticsUploadE2E, SeventyStoredEventsArriveAsThirtyThirtyTen) {
  for (int i = 0; i < 70; ++i) KwdStore::getInstance().storeEvent(eventNumber(i), nullptr);
  drainStore();
  ASSERT_EQ(KwdStore::getInstance().storedEventCount(), 70u);
  KwdScheduler::full().sendCachedEvents(-1);
  // Both conditions are needed: the third upload can reach the collector before the store has
  // removed its rows. Using ">= 3" lets a surplus upload end the wait too, and the exact check
  // below then reports it.
  ASSERT_TRUE(
      waitUntil([&] { return collector_.uploads().size() >= 3 && KwdStore::getInstance().storedEventCount() == 0; }));
  // The dispatcher's queue is emptied before the store's, because finishing an upload can queue
  // work on the store; the other order could miss that work.
  KwdDispatcher::getInstance().queue()->sync([] {});
  drainStore();
  auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  std::vector<size_t> sizes;
  std::set<std::string> seen;
  for (const auto& u : uploads) {
    // The message is built only when the expectation fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(u.decoded.problems.empty()) << u.decoded.problems.front();
    EXPECT_TRUE(u.decoded.compressed);
    sizes.push_back(u.decoded.events.asArray()->size());
    for (const auto& e : *u.decoded.events.asArray()) {
      EXPECT_EQ(*e.find("ky"), Json("APPKEY"));
      EXPECT_EQ(*e.find("idx"), Json(1));  // stored events carry the index of their time
      // Each kind keeps its identifying text under a different member: "ei" for 1000, "pi" for 1
      // and "er" for 3. All of them go into one set.
      const int et = static_cast<int>(*e.find("et")->asNumber());
      if (et == 1000) seen.insert(*e.find("ei")->asString());
      if (et == 1) seen.insert(*e.find("pi")->asString());
      if (et == 3) seen.insert(*e.find("er")->asString());
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 10}));
  // The batch sizes alone could hide one row sent twice in place of another. Seventy distinct
  // texts rule that out.
  EXPECT_EQ(seen.size(), 70u);
  EXPECT_TRUE(storedEvents().empty());
}

TEST_F(AnalyticsUploadE2E, FailedUploadKeepsTheRowsForLater) {
  collector_.script({HttpReply::withStatus(500)});
  for (int i = 0; i < 5; ++i) KwdStore::getInstance().storeEvent(eventNumber(i), nullptr);
  drainStore();
  KwdScheduler::full().sendCachedEvents(-1);
  // The count is already 5 before the send, so the single upload is what shows that an attempt was
  // made.
  ASSERT_TRUE(waitUntil([&] {
    drainStore();
    return KwdStore::getInstance().storedEventCount() == 5 && collector_.uploads().size() == 1;
  }));
  KwdDispatcher::getInstance().queue()->sync([] {});
  drainStore();
  // The rows in the table and the store's own count are kept separately, so both are checked after
  // the failure has been handled.
  EXPECT_EQ(storedEvents().size(), 5u);
  EXPECT_EQ(KwdStore::getInstance().storedEventCount(), 5u);
}

TEST_F(AnalyticsUploadE2E, ConfigurationReplyIsAppliedStoredAndAppliedAgainByAFreshProcess) {
  KwdDataConfigHolder::initSingleton(nullptr);
  collector_.script({collector_.configReply(R"({"cfg":{"1":{"c":{"rs":5},"v":1,"m":"digest"}}})")});
  KwdStore::getInstance().storeEvent(eventNumber(0), nullptr);
  drainStore();
  KwdScheduler::full().sendCachedEvents(-1);
  ASSERT_TRUE(waitUntil([] { return KwdConfig::getInstance().reportStrategy() == 5; }));
  // The record is written on the store's queue after the settings change: wait for it there.
  std::vector<KwdDataConfig> stored;
  ASSERT_TRUE(waitUntil([&] {
    drainStore();
    stored.clear();
    KwdStore::getInstance().loadConfig([&](KwdDataConfig c) { stored.push_back(c); });
    return !stored.empty();
  }));
  ASSERT_EQ(stored.size(), 1u);
  // Only the "c" member of the reply is kept as content, not the reply around it.
  EXPECT_EQ(stored[0].content, R"({"rs":5})");

  // A fresh process on the same home starts with the defaults and applies the stored record.
  const auto out = home_.root() / "child-out";
  // /proc/self/exe starts this same test binary again, with the filter narrowed to one test. A
  // skipped test also exits with 0, so the status alone proves little; in that case no file is
  // written, the line read below stays empty and the comparison with "5" fails.
  const int status = runProcess({"/proc/self/exe", "--gtest_filter=AnalyticsFreshProcess.ReportsItsStrategy"}, nullptr,
                                {{kChildOut, out.string()}});
  ASSERT_EQ(status, 0);
  std::ifstream in(out);
  std::string strategy;
  std::getline(in, strategy);
  EXPECT_EQ(strategy, "5");
}

// Runs only as the child of the test above.
TEST(AnalyticsFreshProcess, ReportsItsStrategy) {
  const char* out = std::getenv(kChildOut);
  if (out == nullptr) GTEST_SKIP() << "runs as a child process only";
  const int before = KwdConfig::getInstance().reportStrategy();
  // The stored record is loaded and applied before this call returns, so the strategy can be read
  // on the next line.
  KwdDataConfigHolder::initSingleton(nullptr);
  std::ofstream(out) << KwdConfig::getInstance().reportStrategy() << "\n" << before << "\n";
  // No fixture surrounds this test, so it clears the analytics state itself.
  resetAnalytics();
}

TEST_F(AnalyticsUploadE2E, ServerOrderedSpeedTestWritesItsRowAndKeepsToTheCap) {
  auto* holder = KwdDataConfigHolder::initSingleton(nullptr);
  TcpPeer target;
  // Two targets with known outcomes: a listening port and one that refuses the connection. A
  // target is written as address and port with a comma between, and targets are joined by
  // semicolons.
  const std::string good = "127.0.0.1," + std::to_string(target.port());
  const std::string refused = "127.0.0.1," + std::to_string(closedLoopbackPort());
  KwdConfig::getInstance().setMaxSpeedTestTargets(3);
  // Later uploads fail, so a follow-up send that catches the new row keeps it in the table.
  collector_.script({collector_.configReply(R"({"cfg":{"1":{"c":{"__KWD_TEST_SPEED__":")" + good + ";" + refused +
                                            R"("},"v":1,"m":"d"}}})"),
                     HttpReply::withStatus(500)});
  KwdStore::getInstance().storeEvent(eventNumber(0), nullptr);
  drainStore();
  KwdScheduler::full().sendCachedEvents(-1);
  // The speed test runs on the holder's queue and its row is written on the store's, so they are
  // drained in that order. Waiting for exactly one row of kind 1004 also waits until the uploaded
  // event has left the table.
  ASSERT_TRUE(waitUntil([&] {
    holder->queue()->sync([] {});
    auto rows = storedEvents();
    return rows.size() == 1 && *rows[0].find("et") == Json(1004);
  }));
  auto rows = storedEvents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].find("et"), Json(1004));
  EXPECT_EQ(*rows[0].find("idx"), Json(2));  // the speed-test row advances the index
  // "sp" is a string that itself holds JSON, so it has to be parsed a second time.
  auto sp = Json::tryParse(*rows[0].find("sp")->asString());
  ASSERT_TRUE(sp && sp->isArray());
  ASSERT_EQ(sp->asArray()->size(), 2u);
  // Results keep the order of the targets: the listening port reports 0 and the refused one -1.
  EXPECT_EQ(*sp->at(0)->find("st"), Json(0));
  EXPECT_EQ(*sp->at(0)->find("rip"), Json("127.0.0.1"));
  EXPECT_EQ(*sp->at(1)->find("st"), Json(-1));
  EXPECT_EQ(*rows[0].find("cn"), Json("WIFI"));

  // The row goes up with the next send; that reply orders five targets, of which three run.
  collector_.script({collector_.configReply(R"({"cfg":{"1":{"c":{"__KWD_TEST_SPEED__":")" + good + ";" + good + ";" +
                                            refused + ";" + good + ";" + good + R"("},"v":2,"m":"d"}}})"),
                     HttpReply::withStatus(200)});
  KwdStore::getInstance().launch();  // the speed-test row is not in the store's count until it recounts
  drainStore();
  KwdScheduler::full().sendCachedEvents(-1);
  // The new row may already have gone up with the send's follow-up: look in both places.
  auto speedRowOfThree = [&] {
    holder->queue()->sync([] {});
    auto all = storedEvents();
    for (const auto& e : collector_.events()) all.push_back(e);
    for (const auto& e : all) {
      // The row from the first reply has two targets and may still be around, so only a row with
      // exactly three proves that the second order ran and was cut from five.
      if (*e.find("et") != Json(1004) || e.find("sp") == nullptr) continue;
      auto targets = Json::tryParse(*e.find("sp")->asString());
      if (targets && targets->isArray() && targets->asArray()->size() == 3) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitUntil(speedRowOfThree));
  for (const auto& e : collector_.events()) {
    if (*e.find("et") == Json(1004)) {
      EXPECT_LE(Json::tryParse(*e.find("sp")->asString())->asArray()->size(), 3u);
    }
  }
  // The wait above may have found its row in the table, so this checks separately that a
  // speed-test row really reached the collector.
  bool uploadedSpeedRow = false;
  for (const auto& e : collector_.events()) uploadedSpeedRow |= *e.find("et") == Json(1004);
  EXPECT_TRUE(uploadedSpeedRow);
  for (const auto& u : collector_.uploads()) EXPECT_TRUE(u.decoded.problems.empty());
}

}  // namespace
}  // namespace kuile::test
