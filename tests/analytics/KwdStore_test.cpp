#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "analytics/KwdScheduler.h"
#include "platform/fs/AppFolders.h"
#include "tests/analytics/KwdStoreFixture.h"

namespace kuile::test {
namespace {

TEST_F(KwdStoreTest, LaunchPutsRowsBeingSentBackToWaiting) {
  storeAll({10, 11, 12});
  EXPECT_EQ(store().storedEventCount(), 3u);
  EXPECT_EQ(store().updateDatabase("update events set status=%d", 2), SQLITE_OK);
  EXPECT_EQ(store().getStoredEventsNum(), 0u);
  store().launch();
  drainStore();
  EXPECT_EQ(store().storedEventCount(), 3u);
  EXPECT_EQ(query("select count(*) from events where status=1"), (Rows{{"3"}}));
  EXPECT_EQ(query("select send_count from events limit 1"), (Rows{{"0"}}));
}

TEST_F(KwdStoreTest, FullStoreEvictsEveryOldestRowAndKeepsTheCountRight) {
  KwdConfig::getInstance().setMaxStoreEventCount(3);
  storeAll({100, 100, 200});
  EXPECT_EQ(store().storedEventCount(), 3u);
  storeAll({300});
  EXPECT_EQ(query("select ts from events order by ts"), (Rows{{"200"}, {"300"}}));
  EXPECT_EQ(store().storedEventCount(), 2u);
  // The count follows the rows, so the next insert has room and evicts nothing.
  storeAll({400});
  EXPECT_EQ(query("select ts from events order by ts"), (Rows{{"200"}, {"300"}, {"400"}}));
  EXPECT_EQ(store().storedEventCount(), store().getStoredEventsNum());
  storeAll({500, 600});
  EXPECT_EQ(query("select ts from events order by ts"), (Rows{{"400"}, {"500"}, {"600"}}));
  EXPECT_EQ(store().storedEventCount(), 3u);
}

TEST_F(KwdStoreTest, OverlongEventsAreDroppedExceptErrors) {
  auto probe = event(1, "");
  const size_t base = probe->toJsonString(false).size();
  auto tooLong = event(1, std::string(4097 - base, 'x'));
  ASSERT_EQ(tooLong->toJsonString(false).size(), 4097u);
  auto fits = event(2, std::string(4096 - base, 'x'));
  auto error = std::make_shared<KwdErrorEvent>();
  error->error = std::string(5000, 'e');
  std::atomic<int> completions{0};
  for (std::shared_ptr<KwdEvent> e : std::initializer_list<std::shared_ptr<KwdEvent>>{tooLong, fits, error}) {
    store().storeEvent(e, [&] { ++completions; });
  }
  drainStore();
  EXPECT_EQ(completions, 3);
  EXPECT_EQ(query("select count(*) from events"), (Rows{{"2"}}));
  EXPECT_EQ(store().storedEventCount(), 2u);

  // Characters are counted in UTF-16 units, as the limit was defined.
  EXPECT_EQ(KwdUtf16Length("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 5u);
}

// An event whose serialising, and so its storeEvent, waits until it is let go.
class HeldEvent : public KwdCustomEvent {
 public:
  void appendJsonTo(std::string& out, bool advance) override {
    entered_.set_value();
    released_.get_future().wait();
    KwdCustomEvent::appendJsonTo(out, advance);
  }
  std::future<void> entered() { return entered_.get_future(); }
  void release() { released_.set_value(); }

 private:
  std::promise<void> entered_, released_;
};

TEST_F(KwdStoreTest, BurstsStoreTheRowsOfStoringOneByOne) {
  // A burst is stored in groups of rows per statement; the rows, their order, the evictions and
  // the drops must be those of storing each event on its own.
  struct Case {
    const char* name;
    uint32_t limit;
    size_t events;
    size_t overlongAt;  // an over-long custom event here and an over-long error event after it
  } cases[] = {
      {"room for all", 1000, 150, 0},
      {"evicting all along", 100, 150, 0},
      {"full at the end of a group", 128, 200, 0},
      {"over-long events inside a group", 1000, 150, 70},
      {"over-long events and evictions", 100, 200, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(store().updateDatabase("delete from events where event_id > %d", 0), SQLITE_OK);
    store().launch();
    drainStore();
    KwdConfig::getInstance().setMaxStoreEventCount(c.limit);
    std::vector<std::shared_ptr<KwdEvent>> events;
    for (size_t i = 0; i < c.events; ++i) {
      const auto ts = static_cast<uint32_t>(1000 + i);
      if (c.overlongAt != 0 && i == c.overlongAt) {
        events.push_back(event(ts, std::string(5000, 'x')));
      } else if (c.overlongAt != 0 && i == c.overlongAt + 1) {
        auto error = std::make_shared<KwdErrorEvent>();
        error->ts = ts;
        error->error = std::string(5000, 'e');
        events.push_back(error);
      } else {
        events.push_back(event(ts, "b" + std::to_string(i)));
      }
    }
    // One by one: an over-long non-error event is dropped; a full store first loses its oldest.
    Rows want;
    for (const auto& e : events) {
      const std::string text = e->toJsonString(false);
      if (text.size() > 4096 && e->getType() != 3) continue;
      if (want.size() >= c.limit) want.erase(want.begin());
      want.push_back({text, "1", "0", std::to_string(e->ts)});
    }
    std::atomic<size_t> completions{0};
    {
      QueueGate gate(*store().queue());
      for (const auto& e : events) store().storeEvent(e, [&] { ++completions; });
    }
    drainStore();
    EXPECT_EQ(completions, c.events);
    EXPECT_EQ(query("select content, status, send_count, ts from events order by event_id"), want);
    EXPECT_EQ(store().storedEventCount(), want.size());
  }
}

TEST_F(KwdStoreTest, AnEventHandedOverWhileStoringIsStoredBeforeLaterWork) {
  // The first event's completion hands over a second one while the store is still at work: it is
  // stored before anything queued after the first.
  std::promise<uint32_t> countSeen;
  {
    QueueGate gate(*store().queue());
    store().storeEvent(event(1), [this] { store().storeEvent(event(2), nullptr); });
    store().queue()->async([&] { countSeen.set_value(store().storedEventCount()); });
  }
  auto seen = countSeen.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(seen.get(), 2u);
}

// An event whose serialising stores another event first (as a report of a fault met there would).
class EventThatStoresAnother : public KwdCustomEvent {
 public:
  explicit EventThatStoresAnother(std::shared_ptr<KwdCustomEvent> inner) : inner_(std::move(inner)) {}
  void appendJsonTo(std::string& out, bool advance) override {
    KwdStore::getInstance().storeEvent(inner_, nullptr);
    KwdCustomEvent::appendJsonTo(out, advance);
  }

 private:
  std::shared_ptr<KwdCustomEvent> inner_;
};

TEST_F(KwdStoreTest, AnEventStoredFromInsideAnothersSerialisingKeepsBothTexts) {
  // storeEvent serialises into a buffer its thread keeps: the inner call must not write into the
  // outer one's text.
  auto inner = event(1, "inner");
  auto outer = std::make_shared<EventThatStoresAnother>(inner);
  outer->ts = 2;
  outer->eventID = "outer";
  const std::string innerText = inner->toJsonString(false);
  const std::string outerText = event(2, "outer")->toJsonString(false);
  store().storeEvent(outer, nullptr);
  drainStore();
  EXPECT_EQ(query("select content from events order by event_id"), (Rows{{innerText}, {outerText}}));
}

TEST_F(KwdStoreTest, AnEventStillBeingMadeJoinsTheBurstsTransaction) {
  // The caller's second event is still being serialised when the store has taken the first: the
  // store waits for it rather than committing the first alone, so the burst costs one commit.
  auto held = std::make_shared<HeldEvent>();
  held->ts = 2;
  held->eventID = "second";
  ConnectionHooks hooks(store(), [&](int row) {
    if (row == 1) held->release();  // the first row is in: the second may come now
  });
  auto entered = held->entered();
  std::thread caller;
  {
    QueueGate gate(*store().queue());
    caller = std::thread([&] {
      store().storeEvent(event(1, "first"), nullptr);
      store().storeEvent(held, nullptr);
    });
    entered.wait();
  }
  caller.join();
  drainStore();
  EXPECT_EQ(hooks.commits(), 1);
  const auto rows = storedEventRows(store());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].find("ei"), platform::Json("first"));
  EXPECT_EQ(*rows[1].find("ei"), platform::Json("second"));
}

TEST_F(KwdStoreTest, AnEventHandedOverDuringTheCommitIsStoredBeforeLaterWork) {
  // Handed over from another thread while the store commits a burst, the event is stored by the
  // same task: a sync made after its storeEvent returned finds it, after the burst's rows.
  std::promise<void> handOver, handedOver;
  std::vector<std::string> seen;
  std::thread late([&] {
    handOver.get_future().wait();
    store().storeEvent(event(9, "late"), nullptr);
    handedOver.set_value();
    store().queue()->sync([&] {
      for (const auto& row : storedEventRows(store())) seen.push_back(*row.find("ei")->asString());
    });
  });
  ConnectionHooks hooks(store(), {}, [&](int commit) {
    if (commit != 1) return;
    handOver.set_value();
    handedOver.get_future().wait();
  });
  {
    QueueGate gate(*store().queue());
    for (uint32_t i = 0; i < 3; ++i) store().storeEvent(event(i, "b" + std::to_string(i)), nullptr);
  }
  late.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"b0", "b1", "b2", "late"}));
}

TEST_F(KwdStoreTest, ABurstFromAnotherThreadIsStoredInHandOverOrder) {
  // Stored while it is handed over (no gate), in batches and groups of whatever size the store
  // finds: the rows and the completions come in the order of the hand-over, none missing.
  KwdConfig::getInstance().setMaxStoreEventCount(5000);
  std::vector<std::shared_ptr<KwdEvent>> events;
  Rows want;
  for (uint32_t i = 0; i < 3000; ++i) {
    std::shared_ptr<KwdEvent> e;
    if (i % 701 == 700) {
      auto error = std::make_shared<KwdErrorEvent>();
      error->error = std::string(5000, 'e');
      e = error;
    } else {
      e = event(0, i % 997 == 996 ? std::string(5000, 'x') : "r" + std::to_string(i));
    }
    e->ts = 1000 + i;
    events.push_back(e);
    const std::string text = e->toJsonString(false);
    if (text.size() <= 4096 || e->getType() == 3) want.push_back({text, std::to_string(e->ts)});
  }
  std::vector<size_t> completed;
  std::thread caller([&] {
    for (size_t i = 0; i < events.size(); ++i) store().storeEvent(events[i], [&, i] { completed.push_back(i); });
  });
  caller.join();
  drainStore();
  EXPECT_EQ(query("select content, ts from events order by event_id"), want);
  EXPECT_EQ(store().storedEventCount(), want.size());
  ASSERT_EQ(completed.size(), events.size());
  EXPECT_TRUE(std::is_sorted(completed.begin(), completed.end()));
}

TEST_F(KwdStoreTest, FailedUploadsCountUpThenDeleteTheRow) {
  storeAll({10});
  EXPECT_EQ(store().updateDatabase("update events set send_count=%d", 8), SQLITE_OK);
  fakeSender(false);
  scheduler().sendCachedEvents(-1);
  drainStore();
  drainStore();
  EXPECT_EQ(query("select status, send_count from events"), (Rows{{"1", "9"}}));
  scheduler().sendCachedEvents(-1);
  drainStore();
  drainStore();
  EXPECT_EQ(query("select count(*) from events"), (Rows{{"0"}}));
  EXPECT_EQ(store().storedEventCount(), 0u);
}

TEST_F(KwdStoreTest, SendAllGoesInBatchesOfThirtyThenStops) {
  for (uint32_t i = 0; i < 70; ++i) store().storeEvent(event(1000 + i), nullptr);
  drainStore();
  fakeSender(true);
  scheduler().sendCachedEvents(-1);
  ASSERT_TRUE(waitUntil([&] {
    drainStore();
    return store().storedEventCount() == 0 && batches().size() >= 3;
  }));
  drainStore();
  EXPECT_EQ(batches(), (std::vector<size_t>{30, 30, 10}));
  EXPECT_EQ(query("select count(*) from events"), (Rows{{"0"}}));
}

TEST_F(KwdStoreTest, TwoQueuedSendsNeverUploadARowTwice) {
  for (uint32_t i = 0; i < 40; ++i) store().storeEvent(event(2000 + i), nullptr);
  drainStore();
  // Hold the answers, so both sends load before any deletion.
  std::vector<std::function<void(bool)>> held;
  std::vector<std::string> seen;
  upload_ = ([&](std::vector<std::string> texts, std::function<void(bool)> done) {
    std::lock_guard guard(mutex_);
    seen.insert(seen.end(), texts.begin(), texts.end());
    held.push_back(std::move(done));
  });
  scheduler().sendCachedEvents(30);
  scheduler().sendCachedEvents(30);
  drainStore();
  std::lock_guard guard(mutex_);
  EXPECT_EQ(seen.size(), 40u);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST_F(KwdStoreTest, StaleCountSendsNothingAndRecounts) {
  storeAll({1, 2});
  EXPECT_EQ(store().updateDatabase("update events set status=%d", 2), SQLITE_OK);
  fakeSender(true);
  EXPECT_EQ(store().storedEventCount(), 2u);
  scheduler().sendCachedEvents(-1);
  drainStore();
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(store().storedEventCount(), 0u);
}

TEST_F(KwdStoreTest, OnlyMultiRowChangesRunInATransaction) {
  storeAll({1, 2, 3});
  std::vector<std::string> statements;
  std::mutex m;
  auto trace = [](unsigned, void* ctx, void*, void* x) -> int {
    auto* out = static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(ctx);
    std::lock_guard guard(*out->first);
    out->second->push_back(static_cast<const char*>(x));
    return 0;
  };
  std::pair<std::mutex*, std::vector<std::string>*> ctx{&m, &statements};
  {
    KwdStore& kept = store();  // taken before its lock, as the store's callers do
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace, &ctx);
  }
  store().updateEvents({KwdStoreEvent{1, "", 1, 0, 1}}, 2);
  drainStore();
  auto begins = [&] {
    std::lock_guard guard(m);
    return std::count(statements.begin(), statements.end(), std::string("BEGIN TRANSACTION"));
  };
  EXPECT_EQ(begins(), 0);
  store().updateEvents({KwdStoreEvent{2, "", 1, 0, 2}, KwdStoreEvent{3, "", 1, 0, 3}}, 2);
  drainStore();
  EXPECT_EQ(begins(), 1);
  KwdStore& kept = store();
  sqlite3* db = kept.getDB();
  std::lock_guard guard(kept.lock());
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
}

TEST_F(KwdStoreTest, OutsideTextIsBoundNotFormatted) {
  auto env = fixedEnv();
  env.deviceid = "O'Brien\"); drop table user;--";
  env.app_version = "1'2";
  KwdHelper::getInstance().setEnvForTesting(env);
  auto user = store().loadUser(KwdUser{env.deviceid, 0, env.app_version, 1});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->userType, 0);
  EXPECT_EQ(store().getKwdStoredUDID(), env.deviceid);
  user->appVer = "it's 3";
  user->userType = 2;
  store().storeUser(*user);
  drainStore();
  auto again = store().loadUser(KwdUser{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid, env.deviceid);
  EXPECT_EQ(again->appVer, "it's 3");
  EXPECT_EQ(again->userType, 2);
  EXPECT_EQ(query("select count(*) from user"), (Rows{{"1"}}));
}

TEST_F(KwdStoreTest, ConfigRowsReplaceByTypeAndLoadBack) {
  store().storeConfig({1, R"({"rs":2})", "m1", 3});
  store().storeConfig({1, R"({"rs":5})", "m2", 4});
  store().storeConfig({2, R"({"k":"it's"})", "m3", 4294967295u});
  drainStore();
  std::vector<KwdDataConfig> loaded;
  store().loadConfig([&](KwdDataConfig c) { loaded.push_back(std::move(c)); });
  ASSERT_EQ(loaded.size(), 2u);
  std::sort(loaded.begin(), loaded.end(), [](auto& a, auto& b) { return a.type < b.type; });
  EXPECT_EQ(loaded[0].content, R"({"rs":5})");
  EXPECT_EQ(loaded[0].md5, "m2");
  EXPECT_EQ(loaded[0].version, 4u);
  EXPECT_EQ(loaded[1].content, R"({"k":"it's"})");
  EXPECT_EQ(loaded[1].version, 4294967295u);
}

TEST_F(KwdStoreTest, KeptStatementsSurviveACloseOfTheFile) {
  storeAll({1});
  store().storeConfig({1, "{}", "m", 1});
  drainStore();
  // Closing with prepared statements outstanding must neither fail nor leave them on a dead connection.
  store().closeDB();
  storeAll({2});
  store().storeConfig({1, "{}", "m", 2});
  drainStore();
  EXPECT_EQ(query("select count(*) from events"), (Rows{{"2"}}));
  EXPECT_EQ(query("select version from config"), (Rows{{"2"}}));
}

TEST_F(KwdStoreTest, OlderVisibleFileTakesTheHiddenName) {
  resetAnalytics();
  KwdHelper::getInstance().setEnvForTesting(fixedEnv());
  const auto docs = platform::AppFolders::documents();
  std::filesystem::create_directories(docs);
  auto makeDb = [](const std::filesystem::path& p, const char* table) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, (std::string("create table ") + table + "(x)").c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  };
  makeDb(docs / "vornex_analysis.db", "visible_marker");
  makeDb(docs / ".vornex_analysis.db", "hidden_marker");
  EXPECT_EQ(query("select name from sqlite_master where name like '%marker'"), (Rows{{"visible_marker"}}));
  EXPECT_FALSE(std::filesystem::exists(docs / "vornex_analysis.db"));
  EXPECT_EQ(platform::UserDefaults::standardUserDefaults().integerForKey(KwdStore::kDbVersionKey), 1);
}

TEST_F(KwdStoreTest, NoStatEnableNoSend) {
  storeAll({1});
  fakeSender(true);
  KwdConfig::getInstance().setStatEnable(false);
  scheduler().sendCachedEvents(-1);
  drainStore();
  EXPECT_TRUE(batches().empty());
}

}  // namespace
}  // namespace kuile::test
