// The event store when the file refuses a statement: a commit, a statement inside a burst's
// transaction, an eviction, a batch's mark, and the row changes that settle a delivery. Each event
// handed over is stored once, the count follows the rows, and no delivered row is handed out again.

#include <future>

#include "tests/analytics/KwdStoreFixture.h"

namespace kuile::test {
namespace {

// Commits the file refuses, in the two ways they end: a refusal that rolls the transaction back (as
// a full disk or a file turned read-only does), and another connection's read lock, under which the
// commit finds the file busy and its transaction is left open. The events wait, none is counted or
// marked meanwhile, and once the file takes commits again each is stored exactly once, as another
// connection sees the file.
struct RefusedCommits {
  const char* name;
  // Makes the store's commits fail; gives what undoes it. Under the store's lock.
  std::function<std::function<void()>(sqlite3* store, sqlite3* other)> refuse;
};

class KwdStoreRefusedCommits : public KwdStoreTest, public ::testing::WithParamInterface<RefusedCommits> {};

TEST_P(KwdStoreRefusedCommits, EventsWhoseCommitFailsAreStoredOnceLater) {
  storeAll({1});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store().databasePath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  auto committed = [&] { return rowsOf(other, "SELECT ts FROM events ORDER BY ts"); };
  std::function<void()> undo;
  {
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    undo = GetParam().refuse(db, other);
  }
  storeAll({10, 11, 12});  // a burst
  storeAll({20});          // alone: its insert is its commit
  std::promise<uint32_t> sent;
  auto sentId = sent.get_future();
  store().storeEventBeingSent("{\"alone\":1}", 30, false,
                              [&](const KwdStoreEvent& row) { sent.set_value(row.eventId); });
  drainStore();
  ASSERT_EQ(sentId.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(sentId.get(), 0u) << "an event being sent whose row was not stored was given one";
  std::vector<KwdStoreEvent> batch;
  store().queue()->sync([&] { batch = store().takeBatch(); });
  EXPECT_TRUE(batch.empty()) << "rows whose mark did not commit were handed out";
  EXPECT_EQ(store().storedEventCount(), 1u);
  {
    KwdStore& kept = store();
    (void)kept.getDB();
    std::lock_guard guard(kept.lock());
    undo();
  }
  EXPECT_EQ(committed(), (Rows{{"1"}}));

  storeAll({40});
  EXPECT_EQ(committed(), (Rows{{"1"}, {"10"}, {"11"}, {"12"}, {"20"}, {"40"}}));
  EXPECT_EQ(store().storedEventCount(), 6u);
  EXPECT_EQ(query("select count(*) from events where status=1"), (Rows{{"6"}}));
  sqlite3_close(other);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, KwdStoreRefusedCommits,
    ::testing::Values(RefusedCommits{"Refused",
                                     [](sqlite3* store, sqlite3*) -> std::function<void()> {
                                       sqlite3_commit_hook(
                                           store, [](void*) { return 1; }, nullptr);
                                       return [store] { sqlite3_commit_hook(store, nullptr, nullptr); };
                                     }},
                      RefusedCommits{"Busy",
                                     [](sqlite3* store, sqlite3* other) -> std::function<void()> {
                                       // The lock is held until undone: the commit need not wait for it.
                                       sqlite3_busy_timeout(store, 0);
                                       EXPECT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM events;", nullptr,
                                                              nullptr, nullptr),
                                                 SQLITE_OK);
                                       return [store, other] {
                                         EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
                                         sqlite3_busy_timeout(store, 5000);
                                       };
                                     }}),
    [](const ::testing::TestParamInfo<RefusedCommits>& info) { return std::string(info.param.name); });

// A statement of a burst's transaction that the file refuses once the first group of rows is in: a
// full file (its page limit reached) and a trigger that rolls the transaction back. Either way SQLite
// has rolled the whole transaction back: the burst waits whole for one later try, the count follows
// the rows meanwhile, and with room under the limit no event is evicted.
struct RefusedStatement {
  const char* name;
  // Makes the store's connection refuse the burst's second group, whose last event is stamped
  // `lastTs`; gives what undoes it. Under the store's lock.
  std::function<std::function<void()>(sqlite3* store, uint32_t lastTs)> refuse;
};
void PrintTo(const RefusedStatement& p, std::ostream* out) { *out << p.name; }

class KwdStoreRefusedStatements : public KwdStoreTest, public ::testing::WithParamInterface<RefusedStatement> {};

TEST_P(KwdStoreRefusedStatements, ABurstRefusedMidwayIsStoredOnceAndEvictsNothing) {
  KwdConfig::getInstance().setMaxStoreEventCount(160);
  storeAll({1});
  constexpr uint32_t kBurst = 2 * 64;  // two groups of rows
  std::function<void()> undo;
  {
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    undo = GetParam().refuse(db, 100 + kBurst - 1);
  }
  // Texts of most of a page each: a group of rows takes some 64 pages.
  const std::string filler(2900, 'x');
  {
    QueueGate gate(*store().queue());
    for (uint32_t i = 0; i < kBurst; ++i) store().storeEvent(event(100 + i, filler + std::to_string(i)), nullptr);
  }
  drainStore();
  const Rows stored = query("select ts from events order by ts");
  EXPECT_EQ(std::adjacent_find(stored.begin(), stored.end()), stored.end()) << "an event was stored twice";
  EXPECT_EQ(std::to_string(store().storedEventCount()), query("select count(*) from events where status=1")[0][0]);
  {
    KwdStore& kept = store();
    (void)kept.getDB();
    std::lock_guard guard(kept.lock());
    undo();
  }
  storeAll({1000});  // the next burst
  Rows want{{"1"}};
  for (uint32_t i = 0; i < kBurst; ++i) want.push_back({std::to_string(100 + i)});
  want.push_back({"1000"});
  EXPECT_EQ(query("select ts from events order by ts"), want);
  EXPECT_EQ(store().storedEventCount(), want.size());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, KwdStoreRefusedStatements,
    ::testing::Values(RefusedStatement{"FullFile",
                                       [](sqlite3* store, uint32_t) -> std::function<void()> {
                                         // Room for the first group's pages and a few more, not for the second's.
                                         sqlite3_stmt* s = nullptr;
                                         sqlite3_prepare_v2(store, "PRAGMA page_count", -1, &s, nullptr);
                                         const int pages = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
                                         sqlite3_finalize(s);
                                         EXPECT_GT(pages, 0);
                                         const auto limit = "PRAGMA max_page_count=" + std::to_string(pages + 64 + 16);
                                         EXPECT_EQ(sqlite3_exec(store, limit.c_str(), nullptr, nullptr, nullptr),
                                                   SQLITE_OK);
                                         return [store] {
                                           EXPECT_EQ(sqlite3_exec(store, "PRAGMA max_page_count=1073741823", nullptr,
                                                                  nullptr, nullptr),
                                                     SQLITE_OK);
                                         };
                                       }},
                      RefusedStatement{
                          "RolledBackByATrigger",
                          [](sqlite3* store, uint32_t lastTs) -> std::function<void()> {
                            const auto sql = "CREATE TEMP TRIGGER refuse BEFORE INSERT ON events WHEN NEW.ts = " +
                                             std::to_string(lastTs) + " BEGIN SELECT RAISE(ROLLBACK, 'refused'); END";
                            EXPECT_EQ(sqlite3_exec(store, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
                            return [store] {
                              EXPECT_EQ(sqlite3_exec(store, "DROP TRIGGER temp.refuse", nullptr, nullptr, nullptr),
                                        SQLITE_OK);
                            };
                          }}),
    [](const ::testing::TestParamInfo<RefusedStatement>& info) { return std::string(info.param.name); });

TEST_F(KwdStoreTest, ARefusedEvictionFailsTheBurstAsARefusedInsertDoes) {
  // At the limit each event first deletes the oldest row: a delete the file refuses (here a trigger
  // that rolls the transaction back) leaves the burst waiting whole, and evicts nothing meanwhile.
  KwdConfig::getInstance().setMaxStoreEventCount(3);
  storeAll({1, 2, 3});
  execOnStore("CREATE TEMP TRIGGER refuse BEFORE DELETE ON events BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  storeAll({4, 5});
  EXPECT_EQ(query("select ts from events order by ts"), (Rows{{"1"}, {"2"}, {"3"}}));
  EXPECT_EQ(store().storedEventCount(), 3u);
  execOnStore("DROP TRIGGER temp.refuse");
  storeAll({6});
  EXPECT_EQ(query("select ts from events order by ts"), (Rows{{"4"}, {"5"}, {"6"}}));
  EXPECT_EQ(store().storedEventCount(), 3u);
}

TEST_F(KwdStoreTest, AMarkRefusedForOneRowMarksNoneOfTheBatch) {
  // A statement refused alone (here by a trigger, the transaction left standing) rolls the whole
  // mark back: no row stays marked as being sent with its batch never handed out.
  storeAll({1, 2, 3});
  execOnStore(
      "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON events WHEN NEW.ts = 3 BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  std::vector<KwdStoreEvent> batch;
  store().queue()->sync([&] { batch = store().takeBatch(); });
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(query("select count(*) from events where status=1"), (Rows{{"3"}}));
  EXPECT_EQ(store().storedEventCount(), 3u);
  execOnStore("DROP TRIGGER temp.refuse");
  store().queue()->sync([&] { batch = store().takeBatch(); });
  EXPECT_EQ(batch.size(), 3u);
}

// A delivered batch's delete, a failed delivery's put back, or that of an event sent alone, that
// cannot commit (another connection reads, past the busy timeout), is kept and tried again with the
// store's next work, or at its close: delivered rows are never handed out again, not by a later
// start either, and undelivered ones wait again.
struct RefusedChange {
  const char* name;
  std::vector<uint32_t> stamps;  // the batch (one row: its change is its commit)
  enum { Delivered, Failed, PutBack } settle;
  bool byClose;  // tried again by close() rather than by the next store work
};
void PrintTo(const RefusedChange& p, std::ostream* out) { *out << p.name; }

class KwdStoreRefusedChanges : public KwdStoreTest, public ::testing::WithParamInterface<RefusedChange> {};

TEST_P(KwdStoreRefusedChanges, AChangeThatCannotCommitIsTriedAgain) {
  const RefusedChange& c = GetParam();
  for (uint32_t ts : c.stamps) store().storeEvent(event(ts), nullptr);
  drainStore();
  std::vector<KwdStoreEvent> batch;
  store().queue()->sync([&] { batch = store().takeBatch(); });
  ASSERT_EQ(batch.size(), c.stamps.size());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store().databasePath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  auto file = [&] { return rowsOf(other, "SELECT ts, status, send_count FROM events ORDER BY ts"); };
  {
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    sqlite3_busy_timeout(db, 0);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM events;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  switch (c.settle) {
    case RefusedChange::Delivered: store().deleteEvents(batch, nullptr); break;
    case RefusedChange::Failed: store().updateSendFailedEvents(batch); break;
    case RefusedChange::PutBack: store().putBackEventsBeingSent(batch); break;
  }
  drainStore();
  {
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
  }
  Rows want;
  if (c.settle != RefusedChange::Delivered) {
    for (uint32_t ts : c.stamps) {
      want.push_back({std::to_string(ts), "1", c.settle == RefusedChange::Failed ? "1" : "0"});
    }
  }
  if (c.byClose) {
    store().close();
  } else {
    storeAll({20});
    want.push_back({"20", "1", "0"});
  }
  EXPECT_EQ(file(), want);
  EXPECT_EQ(std::to_string(store().storedEventCount()), query("select count(*) from events where status=1")[0][0]);
  // What the next start sends: none of the delivered rows.
  store().launch();
  drainStore();
  std::vector<KwdStoreEvent> next;
  store().queue()->sync([&] { next = store().takeBatch(); });
  std::vector<std::string> sent, waiting;
  for (const auto& e : next) sent.push_back(std::to_string(e.ts));
  for (const auto& row : want) waiting.push_back(row[0]);
  EXPECT_EQ(sent, waiting);
  sqlite3_close(other);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, KwdStoreRefusedChanges,
    ::testing::Values(RefusedChange{"DeliveredBatch", {10, 11, 12}, RefusedChange::Delivered, false},
                      RefusedChange{"DeliveredBatchAtClose", {10, 11, 12}, RefusedChange::Delivered, true},
                      RefusedChange{"DeliveredRow", {10}, RefusedChange::Delivered, false},
                      RefusedChange{"FailedBatch", {10, 11, 12}, RefusedChange::Failed, false},
                      RefusedChange{"FailedBatchAtClose", {10, 11, 12}, RefusedChange::Failed, true},
                      RefusedChange{"PutBackRow", {10}, RefusedChange::PutBack, false}),
    [](const ::testing::TestParamInfo<RefusedChange>& info) { return std::string(info.param.name); });

// Events a failed commit left wait for the next burst, or for the store's close at the app's end.
TEST_F(KwdStoreTest, EventsWhoseCommitFailedAreStoredAtTheEnd) {
  storeAll({1});
  {
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    sqlite3_commit_hook(
        db, [](void*) { return 1; }, nullptr);
  }
  storeAll({2, 3});
  {
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    sqlite3_commit_hook(db, nullptr, nullptr);
  }
  const auto path = store().databasePath();
  store().close();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const Rows rows = rowsOf(other, "SELECT count(*) FROM events");
  sqlite3_close(other);
  EXPECT_EQ(rows, (Rows{{"3"}}));
}

}  // namespace
}  // namespace kuile::test
