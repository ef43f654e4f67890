/*
 * Runs the full and the open-platform analytics builds against one collector and checks that the
 * rows, replies and settings of one do not reach the other. The first fixture puts events straight
 * into the two stores and asks each build's scheduler to send them; the second starts both clients
 * and tracks events through them. Stores and dispatchers work on their own queues, so the tests
 * sync those to let handed-over work finish and poll with waitUntil for what depends on a reply.
 * Uploads are told apart by their path.
 */
#include "analytics/Kwd.h"
#include "analytics/Kwd4YdzDataConfigHolder.h"
#include "analytics/Kwd4YdzDispatcher.h"
#include "analytics/KwdBuild.h"
#include "platform/dispatch/Clock.h"
#include "tests/analytics/AnalyticsFixture.h"
#include "tests/analytics/Kwd4YdzFixture.h"
#include "tests/analytics/KwdClientFixture.h"
#include "tests/peers/AnalyticsCollectorPeer.h"

namespace kuile::test {
namespace {

using platform::Json;

// The open-platform build beside the full one in one process: each store uploads its own file's
// rows to its own address.
class AnalyticsOpenPlatformE2E : public AnalyticsTest {
 protected:
  // The addresses are set after the base set-up because resetAnalytics resets both configs and
  // would drop them. It does not cover Kwd4YdzDispatcher, which is therefore reset here and again
  // in TearDown.
  void SetUp() override {
    AnalyticsTest::SetUp();
    Kwd4YdzDispatcher::resetForTesting();
    KwdConfig::getInstance().setStatReportURL(collector_.reportUrl());
    Kwd4YdzConfig::getInstance().setStatReportURL(collector_.openPlatformUrl());
  }
  // The order matters. The reply handler may own a config holder built over ydz_, so it is removed
  // first; syncing the dispatcher's queue then lets a reply already being handled finish. Only
  // after the store's queue is drained too is the store released, before the base class resets the
  // shared databases.
  void TearDown() override {
    Kwd4YdzDispatcher::getInstance().setReplyHandler(nullptr);
    Kwd4YdzDispatcher::getInstance().queue()->sync([] {});
    if (ydz_) ydz_->queue()->sync([] {});
    ydz_.reset();
    Kwd4YdzDispatcher::resetForTesting();
    AnalyticsTest::TearDown();
  }

  static std::shared_ptr<KwdCustomEvent> event(const std::string& id) {
    auto e = std::make_shared<KwdCustomEvent>();
    e->eventID = id;
    return e;
  }

  AnalyticsCollectorPeer collector_{KwdConfig::getInstance().rc4Key()};
  std::shared_ptr<KwdStore> ydz_ = std::make_shared<KwdStore>(kKwd4YdzBuild);
};

TEST_F(AnalyticsOpenPlatformE2E, EachBuildUploadsItsOwnRowsToItsOwnPath) {
  for (int i = 0; i < 3; ++i) ydz_->storeEvent(event("requireApi"), nullptr);
  KwdStore::getInstance().storeEvent(event("full"), nullptr);
  // Rows are written on each store's queue, so both are drained before sending; otherwise a batch
  // could leave with fewer rows than the counts checked below.
  ydz_->queue()->sync([] {});
  drainStore();

  KwdScheduler(kKwd4YdzBuild, ydz_).sendCachedEvents(-1);
  KwdScheduler::full().sendCachedEvents(-1);
  // Arrival at the collector is not enough: rows are deleted only after the reply has been
  // handled, so the wait also covers both stores becoming empty.
  ASSERT_TRUE(waitUntil([&] {
    return collector_.uploads().size() >= 2 && ydz_->storedEventCount() == 0 &&
           KwdStore::getInstance().storedEventCount() == 0;
  }));

  // The two uploads may arrive in either order, so the path decides what is expected: three
  // "requireApi" events for the open-platform build, one "full" event for the other. The different
  // counts would also expose a mixed batch.
  for (const auto& upload : collector_.uploads()) {
    EXPECT_TRUE(upload.decoded.problems.empty());
    const bool openPlatform = upload.path == "/jyconnectutil/sdk";
    ASSERT_TRUE(openPlatform || upload.path == "/mstat/report") << upload.path;
    const auto* events = upload.decoded.events.asArray();
    ASSERT_NE(events, nullptr);
    ASSERT_EQ(events->size(), openPlatform ? 3u : 1u);
    for (const auto& e : *events) EXPECT_EQ(*e.find("ei"), Json(openPlatform ? "requireApi" : "full"));
  }
}

// A 200 past the reply cap still took the batch: both builds delete their rows and send them once.
TEST_F(AnalyticsOpenPlatformE2E, OkReplyPastTheCapDeliversTheBatchInBothBuilds) {
  platform::SystemLogCapture log;
  // The scripted body is 64 * 1024 = 65536 bytes, sixteen times this cap, so the reply is certain
  // to exceed it.
  KwdConfig::getInstance().setMaxGunzipBytes(4096);
  collector_.script({HttpReply::withStatus(200, std::string(64 * 1024, 'x'))});
  ydz_->storeEvent(event("requireApi"), nullptr);
  KwdStore::getInstance().storeEvent(event("full"), nullptr);
  ydz_->queue()->sync([] {});
  drainStore();
  KwdScheduler(kKwd4YdzBuild, ydz_).sendCachedEvents(-1);
  KwdScheduler::full().sendCachedEvents(-1);
  ASSERT_TRUE(waitUntil([&] {
    ydz_->queue()->sync([] {});
    drainStore();
    return ydz_->storedEventCount() == 0 && KwdStore::getInstance().storedEventCount() == 0;
  }));
  // Lets both dispatchers finish with the first replies before the second round, which must find
  // nothing left to send.
  KwdDispatcher::getInstance().queue()->sync([] {});
  Kwd4YdzDispatcher::getInstance().queue()->sync([] {});
  KwdScheduler(kKwd4YdzBuild, ydz_).sendCachedEvents(-1);
  KwdScheduler::full().sendCachedEvents(-1);
  // Drains the stores before the dispatchers, the way a batch travels, so that a wrongly repeated
  // one would have been handed on before the uploads are counted.
  ydz_->queue()->sync([] {});
  drainStore();
  KwdDispatcher::getInstance().queue()->sync([] {});
  Kwd4YdzDispatcher::getInstance().queue()->sync([] {});
  EXPECT_EQ(collector_.uploads().size(), 2u);
  EXPECT_TRUE(storedEventRows(*ydz_).empty());
  EXPECT_TRUE(storedEventRows(KwdStore::getInstance()).empty());
  EXPECT_NE(log.text().find("Report response exceeds 4096 bytes: ignored"), std::string::npos);
}

TEST_F(AnalyticsOpenPlatformE2E, FailedUploadKeepsTheOpenPlatformRows) {
  collector_.script({HttpReply::withStatus(500)});
  ydz_->storeEvent(event("requireApi"), nullptr);
  ydz_->queue()->sync([] {});
  KwdScheduler(kKwd4YdzBuild, ydz_).sendCachedEvents(-1);
  ASSERT_TRUE(collector_.waitForUploads(1, std::chrono::seconds(20)));
  // The upload is recorded before its failure has been written back, so the row is polled. The
  // store's queue is synced before the lock is taken, because queued work that needs the same lock
  // could not finish while this thread held it. sendCount stays -1 if the query fails or no row
  // has status 1, which keeps the poll going; success needs the row still there with one attempt
  // counted.
  ASSERT_TRUE(waitUntil([&] {
    ydz_->queue()->sync([] {});
    std::lock_guard guard(ydz_->lock());
    sqlite3_stmt* s = nullptr;
    int sendCount = -1;
    if (sqlite3_prepare_v2(ydz_->getDB(), "select send_count from events where status=1", -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      sendCount = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    return sendCount == 1;
  }));
}

TEST_F(AnalyticsOpenPlatformE2E, HibernateReplyStopsOnlyTheOpenPlatformBuild) {
  auto holder = std::make_shared<Kwd4YdzDataConfigHolder>(ydz_);
  // The lambda holds the holder by shared pointer, so it lives as long as the handler is set;
  // TearDown clears it.
  Kwd4YdzDispatcher::getInstance().setReplyHandler([holder](const Json& reply) { holder->updateOnlineConfig(reply); });
  // A "mid" member does not stop this build from reading the reply.
  collector_.script(
      {collector_.configReply(R"({"mid":"m","cfg":{"1":{"c":{"__HIBERNATE__":"0.5.5","rs":5},"v":2,"m":"d"}}})")});
  ydz_->storeEvent(event("requireApi"), nullptr);
  ydz_->queue()->sync([] {});
  KwdScheduler(kKwd4YdzBuild, ydz_).sendCachedEvents(-1);
  ASSERT_TRUE(waitUntil([&] { return !Kwd4YdzConfig::getInstance().statEnable(); }));
  EXPECT_EQ(Kwd4YdzConfig::getInstance().reportStrategy(), 5);
  // The reply turned statistics off and set strategy 5 for the open-platform build; the full
  // build's config must still show its own values.
  EXPECT_TRUE(KwdConfig::getInstance().statEnable());
  EXPECT_EQ(KwdConfig::getInstance().reportStrategy(), 3);

  // The full build keeps uploading; the open-platform build sends nothing more.
  collector_.script({HttpReply::withStatus(200)});
  KwdStore::getInstance().storeEvent(event("full"), nullptr);
  drainStore();
  KwdScheduler::full().sendCachedEvents(-1);
  ydz_->storeEvent(event("requireApi"), nullptr);
  ydz_->queue()->sync([] {});
  KwdScheduler(kKwd4YdzBuild, ydz_).sendCachedEvents(-1);
  ASSERT_TRUE(collector_.waitForUploads(2, std::chrono::seconds(20)));
  // Two uploads have arrived, but one from the sleeping build could still be queued; draining its
  // store and dispatcher gives it the chance to show up in the count.
  ydz_->queue()->sync([] {});
  Kwd4YdzDispatcher::getInstance().queue()->sync([] {});
  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].path, "/mstat/report");

  // The record stays in this build's file and is applied again at the next start.
  Kwd4YdzConfig::resetForTesting();
  // The reset dropped the settings held in memory, so the disabled state seen after building a new
  // holder can only come from the stored record, whose version is the reply's "v":2.
  ydz_->queue()->sync([] {});
  Kwd4YdzDataConfigHolder again(ydz_);
  EXPECT_FALSE(Kwd4YdzConfig::getInstance().statEnable());
  ASSERT_TRUE(again.getConfig(1).has_value());
  EXPECT_EQ(again.getConfig(1)->version, 2u);
}

// Both clients started in one process, as the app runs them: the full one sends its events at
// once, the open-platform one keeps its own in its own file and uploads them once a day.
class AnalyticsBothClientsE2E : public Kwd4YdzTest {
 protected:
  void SetUp() override {
    Kwd4YdzTest::SetUp();
    Kwd::resetForTesting();
    KwdConfig::getInstance().setAutoExceptionCaught(false);
  }
  // Drains the full client from its task queue through the dispatcher to the store, so that work
  // passed along is waited for as well. existingInstance gives null when the test never started
  // that client, and the step is skipped.
  void TearDown() override {
    settle();
    if (Kwd* client = Kwd::existingInstance()) client->getTaskQueue()->sync([] {});
    KwdDispatcher::getInstance().queue()->sync([] {});
    drainStore();
    Kwd::resetForTesting();
    Kwd4YdzTest::TearDown();
  }

  // Joins the events of all uploads to one path in order of arrival. The decoding check comes
  // before the path filter, so a damaged upload of either build fails the test.
  std::vector<Json> eventsAt(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& u : collector_.uploads()) {
      EXPECT_TRUE(u.decoded.problems.empty());
      if (u.path != path) continue;
      if (const auto* a = u.decoded.events.asArray()) out.insert(out.end(), a->begin(), a->end());
    }
    return out;
  }
};

TEST_F(AnalyticsBothClientsE2E, OpenPlatformBuildUploadsItsOwnFileOncePerPeriod) {
  ScopedTimeZone utc("UTC");  // 22:13 at the start: the next day's session starts within the period
  platform::ScopedManualClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  setNetwork("cell");
  KwdConfig::getInstance().setReportStrategy(1);
  Kwd::startWithAppkey("FULL");
  Kwd4Ydz::start4ReZevudiv("1101");
  Kwd4Ydz::trackCustomEvent("requireApi", {"share/add_share"});
  Kwd::trackCustomEvent("full-1", {});
  settle();
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  // Starting the client records the current time as the beginning of its period, though nothing
  // was sent. The full build has a separate key, which stays 0.
  EXPECT_EQ(defaults.integerForKey("KWD4YDZ_SDK_DATA_SENT_TS"), 1'700'000'000);
  EXPECT_EQ(defaults.integerForKey("KWD_SDK_DATA_SENT_TS"), 0);
  EXPECT_EQ(storedEvents().size(), 2u);  // session environment and the first report

  // 1439 minutes is one minute short of the 1440-minute period, so nothing may go yet. The clock
  // has passed midnight, so this event also opens a new session.
  clock.advance(std::chrono::minutes(1439));
  Kwd4Ydz::trackCustomEvent("requireApi", {"user/get_info"});
  settle();
  EXPECT_TRUE(eventsAt("/jyconnectutil/sdk").empty());

  clock.advance(std::chrono::minutes(1));
  // Now exactly 1440 minutes have passed. The five events are two from the first day, a session
  // and a report from the second, and this one.
  Kwd4Ydz::trackCustomEvent("requireApi", {"share/add_share"});
  // A full period later every stored event of this build goes in one upload.
  ASSERT_TRUE(waitUntil([&] { return eventsAt("/jyconnectutil/sdk").size() == 5; }));
  settle();
  ASSERT_TRUE(waitUntil([&] { return Kwd4Ydz::getInstance().store()->storedEventCount() == 0; }));

  const auto open = eventsAt("/jyconnectutil/sdk");
  std::vector<std::string> kinds;
  for (const auto& e : open) {
    kinds.push_back(e.find("et")->dump());
    EXPECT_EQ(*e.find("ky"), Json("Iydz1101"));
    EXPECT_EQ(e.find("idx"), nullptr);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"2", "1000", "2", "1000", "1000"}));
  EXPECT_EQ(*open[0].find("ev")->find("sv"), Json("0.5.5"));
  EXPECT_EQ(*open[0].find("ev")->find("ch"), Json("ReZevudiv"));
  EXPECT_EQ(*open[4].find("ar"), Json(Json::Array{"share/add_share"}));
  // The new period counts from the upload: 1'700'000'000 + 86'400 = 1'700'086'400.
  EXPECT_EQ(defaults.integerForKey("KWD4YDZ_SDK_DATA_SENT_TS"), 1'700'000'000 + 1440 * 60);

  // The full client's events went their own way, each at once.
  ASSERT_TRUE(waitUntil([&] {
    const auto full = eventsAt("/mstat/report");
    // Events without an "ei" member give null from find, so the pointer is tested before it is
    // compared.
    return std::any_of(full.begin(), full.end(),
                       [](const Json& e) { return e.find("ei") && *e.find("ei") == Json("full-1"); });
  }));
  for (const auto& e : eventsAt("/mstat/report")) EXPECT_EQ(*e.find("ky"), Json("FULL"));
}

TEST_F(AnalyticsBothClientsE2E, HibernateFromItsOwnReplyStopsOnlyTheOpenPlatformClient) {
  setNetwork("cell");
  KwdConfig::getInstance().setReportStrategy(1);
  // With strategy 1 this build also sends at its start, so the hibernate reply arrives without
  // waiting for a daily period.
  Kwd4YdzConfig::getInstance().setReportStrategy(1);
  Kwd::startWithAppkey("FULL");
  // The full client's start-up work is drained before the hibernate reply is scripted, so that the
  // reply is left for the open-platform client's upload.
  Kwd::getInstance().getTaskQueue()->sync([] {});
  KwdDispatcher::getInstance().queue()->sync([] {});
  const size_t fullBefore = collector_.uploads().size();

  collector_.script(
      {collector_.configReply(R"({"mid":"m","cfg":{"1":{"c":{"__HIBERNATE__":"0.5.5"},"v":2,"m":"d"}}})")});
  Kwd4Ydz::startWithAppkey("Iydz7");
  ASSERT_TRUE(waitUntil([&] { return !Kwd4YdzConfig::getInstance().statEnable(); }));
  collector_.script({HttpReply::withStatus(200)});
  settle();
  const size_t openUploads = eventsAt("/jyconnectutil/sdk").size();

  Kwd4Ydz::trackCustomEvent("requireApi", {"x"});
  Kwd::trackCustomEvent("still-on", {});
  // The full client's event shows that uploading still works; the open-platform event was tracked
  // before it, and after settle the number of events at its path must be unchanged.
  ASSERT_TRUE(waitUntil([&] {
    const auto full = eventsAt("/mstat/report");
    return std::any_of(full.begin(), full.end(),
                       [](const Json& e) { return e.find("ei") && *e.find("ei") == Json("still-on"); });
  }));
  settle();
  EXPECT_EQ(eventsAt("/jyconnectutil/sdk").size(), openUploads);
  EXPECT_TRUE(KwdConfig::getInstance().statEnable());
  EXPECT_GT(collector_.uploads().size(), fullBefore);
  // Kept in this build's file: a fresh holder over it applies it again.
  Kwd4YdzConfig::getInstance().setStatEnable(true);
  Kwd4YdzDataConfigHolder again(Kwd4Ydz::getInstance().store());
  EXPECT_FALSE(Kwd4YdzConfig::getInstance().statEnable());
  EXPECT_FALSE(KwdDataConfigHolder::getInstance()->getConfig(1).has_value());
}

}  // namespace
}  // namespace kuile::test
