// The event store once a statement finds its file damaged: the file is moved aside and a fresh one
// opened, on a new connection. Whichever work finds the damage (the store's own, or another client's
// of the file) sets the file aside, and the store counts the fresh file's rows before it evicts any.
// Work under way goes on with that connection, and a row id read from the damaged file (a change
// kept for a later try, a batch or an event still being sent) changes nothing in the fresh file,
// whose ids start from 1 again and name other, undelivered events.

#include <fstream>
#include <future>

#include "platform/fs/AppFolders.h"
#include "tests/analytics/KwdStoreFixture.h"
#include "tests/support/DamagedDatabase.h"
#include "tests/support/FaultVfs.h"

namespace kuile::test {
namespace {

enum class Settle { Delivered, Failed, PutBack };

struct DamagedCase {
  const char* name;
  Settle settle;
};
void PrintTo(const DamagedCase& p, std::ostream* out) { *out << p.name; }

class KwdStoreDamagedFile : public KwdStoreTest {
 protected:
  static std::filesystem::path aside() {
    auto path = platform::AppFolders::documents() / platform::SharedDatabase::kAnalysisFileName;
    path += ".damaged";
    return path;
  }

  // Damages the file under the open connection.
  void damageFile() {
    KwdStore& kept = store();
    (void)kept.getDB();
    std::lock_guard guard(kept.lock());
    ASSERT_TRUE(kuile::test::damageDatabaseFile(kept.databasePath()));
  }

  // The store's row changes wait past the busy timeout until `release` runs: another connection
  // reads the file.
  void holdFileBusy() {
    ASSERT_EQ(sqlite3_open_v2(store().databasePath().c_str(), &other_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    sqlite3_busy_timeout(db, 0);
    ASSERT_EQ(sqlite3_exec(other_, "BEGIN; SELECT count(*) FROM events;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void release() {
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    EXPECT_EQ(sqlite3_exec(other_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other_);
    other_ = nullptr;
    sqlite3_busy_timeout(db, 5000);
  }

  void settle(Settle how, std::vector<KwdStoreEvent> rows) {
    switch (how) {
      case Settle::Delivered: store().deleteEvents(std::move(rows), nullptr); break;
      case Settle::Failed: store().updateSendFailedEvents(std::move(rows)); break;
      case Settle::PutBack: store().putBackEventsBeingSent(std::move(rows)); break;
    }
  }

  // (ts, status, send_count) of every row, in the order of ts.
  Rows rows() { return query("select ts, status, send_count from events order by ts"); }

  size_t waitingInMemory() {
    size_t n = 0;
    store().queue()->sync([&] { n = store().eventsWaitingToBeStored(); });
    return n;
  }

  std::vector<KwdStoreEvent> takeBatch() {
    std::vector<KwdStoreEvent> batch;
    store().queue()->sync([&] { batch = store().takeBatch(); });
    return batch;
  }

  sqlite3* other_ = nullptr;
};

class KwdStoreDamaged : public KwdStoreDamagedFile, public ::testing::WithParamInterface<DamagedCase> {};

// As reported: a delivered batch's delete (or a failed one's put back) is refused and kept; the
// file is damaged; the next burst makes the kept change first, which finds the damage and recovers
// the file. The burst is stored in the fresh file through the fresh connection, the event being
// sent alone among it gets that file's row, and the kept change, whose ids named rows of the old
// file, is never made on the fresh one (its ids 1 and 2 are the burst's rows).
TEST_P(KwdStoreDamaged, ABurstAfterTheRecoveryIsStoredAndNoKeptChangeOfTheOldFileIsMade) {
  storeAll({1, 2, 3});
  const auto batch = takeBatch();
  ASSERT_EQ(batch.size(), 3u);
  holdFileBusy();
  settle(GetParam().settle, batch);
  drainStore();
  release();
  damageFile();

  const auto misuses = FaultVfs::misuses();  // SQLite's count of calls on a closed connection
  ASSERT_TRUE(misuses.has_value());
  std::promise<KwdStoreEvent> sent;
  auto sentRow = sent.get_future();
  {
    QueueGate gate(*store().queue());
    store().storeEventBeingSent("{\"alone\":1}", 20, false, [&](const KwdStoreEvent& row) { sent.set_value(row); });
    store().storeEvent(event(21), nullptr);
  }
  drainStore();
  EXPECT_TRUE(std::filesystem::exists(aside())) << "the damaged file was not recovered";
  EXPECT_EQ(FaultVfs::misuses(), misuses) << "the burst went on with the connection closed under it";
  ASSERT_EQ(sentRow.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const KwdStoreEvent alone = sentRow.get();
  EXPECT_NE(alone.eventId, 0u) << "the event being sent alone was not stored in the fresh file";
  EXPECT_EQ(rows(), (Rows{{"20", "2", "0"}, {"21", "1", "0"}}));
  EXPECT_EQ(waitingInMemory(), 0u) << "events were refused on a working file";
  EXPECT_EQ(store().storedEventCount(), 1u);

  storeAll({30});  // the store's next work, which makes what is still kept
  EXPECT_EQ(rows(), (Rows{{"20", "2", "0"}, {"21", "1", "0"}, {"30", "1", "0"}}));
  EXPECT_EQ(store().storedEventCount(), 2u);

  // The fresh file's own ids still settle its rows.
  store().deleteEvents({alone}, nullptr);
  drainStore();
  EXPECT_EQ(rows(), (Rows{{"21", "1", "0"}, {"30", "1", "0"}}));
  store().close();
  EXPECT_EQ(rows(), (Rows{{"21", "1", "0"}, {"30", "1", "0"}}));
}

// A batch and an event sent alone are on their way while a delivered batch's delete finds the file
// damaged and recovers it. The fresh file then stores rows under the same ids, and hands them out in
// batches of its own; settled meanwhile, the old ones change none of them: no row on its way is
// deleted, counted as failed, or put back to be sent a second time.
TEST_P(KwdStoreDamaged, RowsOnTheirWayFromTheOldFileChangeNothingInTheFreshOne) {
  KwdConfig::getInstance().setMaxLoadEventCount(3);
  storeAll({1, 2, 3, 4, 5, 6});
  const auto first = takeBatch();
  const auto second = takeBatch();
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  std::promise<KwdStoreEvent> sent;
  auto sentRow = sent.get_future();
  store().storeEventBeingSent("{\"alone\":1}", 7, false, [&](const KwdStoreEvent& row) { sent.set_value(row); });
  drainStore();
  ASSERT_EQ(sentRow.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const KwdStoreEvent alone = sentRow.get();
  ASSERT_EQ(alone.eventId, 7u);
  damageFile();

  store().deleteEvents(first, nullptr);  // finds the damage
  drainStore();
  EXPECT_TRUE(std::filesystem::exists(aside())) << "the damaged file was not recovered";
  storeAll({10, 11, 12, 13, 14, 15, 16, 17});  // rows 1 to 8 of the fresh file
  std::vector<KwdStoreEvent> fresh;
  for (auto batch = takeBatch(); !batch.empty(); batch = takeBatch()) {
    fresh.insert(fresh.end(), batch.begin(), batch.end());
  }
  ASSERT_EQ(fresh.size(), 8u);
  Rows onTheirWay;  // every row of the fresh file, marked as being sent, none sent before
  for (uint32_t ts = 10; ts <= 17; ++ts) onTheirWay.push_back({std::to_string(ts), "2", "0"});
  ASSERT_EQ(rows(), onTheirWay);

  settle(GetParam().settle, second);
  settle(GetParam().settle, {alone});
  drainStore();
  EXPECT_EQ(rows(), onTheirWay);
  storeAll({18});  // anything kept meanwhile is made now
  Rows after = onTheirWay;
  after.push_back({"18", "1", "0"});
  EXPECT_EQ(rows(), after);
  EXPECT_EQ(store().storedEventCount(), 1u);

  // The fresh file's batches settle as usual.
  store().deleteEvents(fresh, nullptr);
  drainStore();
  EXPECT_EQ(rows(), (Rows{{"18", "1", "0"}}));
}

INSTANTIATE_TEST_SUITE_P(Settles, KwdStoreDamaged,
                         ::testing::Values(DamagedCase{"Delivered", Settle::Delivered},
                                           DamagedCase{"Failed", Settle::Failed},
                                           DamagedCase{"PutBack", Settle::PutBack}),
                         [](const ::testing::TestParamInfo<DamagedCase>& info) {
                           return std::string(info.param.name);
                         });

// Another client of the file (the push table) finds it damaged and sets it aside. The store's count
// was of the old file: with the limit reached there, the events stored next are all kept in the
// fresh one, none evicted to make a room it has, and counted as they are.
TEST_F(KwdStoreDamagedFile, AFileSetAsideByAnotherClientIsCountedBeforeAnythingIsEvicted) {
  KwdConfig::getInstance().setMaxStoreEventCount(5);
  storeAll({1, 2, 3, 4, 5});
  ASSERT_EQ(store().storedEventCount(), 5u);
  damageFile();
  {
    auto file = platform::SharedDatabase::analysis();
    std::lock_guard guard(file->lock());
    const int rc = sqlite3_exec(file->connection(), "select count(*) from sqlite_master where type='table'", nullptr,
                                nullptr, nullptr);
    ASSERT_TRUE(platform::SharedDatabase::isDamage(rc)) << rc;
    ASSERT_TRUE(file->recoverDamagedFile());
  }
  storeAll({11, 12, 13});
  EXPECT_EQ(rows(), (Rows{{"11", "1", "0"}, {"12", "1", "0"}, {"13", "1", "0"}}));
  EXPECT_EQ(store().storedEventCount(), 3u);
}

// The first work of the store's after its file was damaged.
class KwdStoreDamageFound;
struct FirstWork {
  const char* name;
  std::function<void(KwdStoreDamageFound&)> run;
  Rows stored;  // the rows it leaves in the fresh file
};
void PrintTo(const FirstWork& p, std::ostream* out) { *out << p.name; }

class KwdStoreDamageFound : public KwdStoreDamagedFile, public ::testing::WithParamInterface<FirstWork> {
 public:
  using KwdStoreDamagedFile::store;
  using KwdStoreDamagedFile::storeAll;
  using KwdStoreDamagedFile::takeBatch;
};

// Whichever of the store's works finds the damage, an insert or a read, sets the file aside: the
// events it was storing and those handed over after it are stored in the fresh file, and kept at
// the app's end, not left in memory to be lost there.
TEST_P(KwdStoreDamageFound, TheFileIsSetAsideAndEveryEventAfterTheDamageIsKept) {
  storeAll({1, 2, 3});
  damageFile();
  GetParam().run(*this);
  drainStore();
  EXPECT_TRUE(std::filesystem::exists(aside())) << "the damaged file was not set aside";
  EXPECT_EQ(waitingInMemory(), 0u);
  storeAll({20, 21});
  Rows expected = GetParam().stored;
  expected.push_back({"20", "1", "0"});
  expected.push_back({"21", "1", "0"});
  EXPECT_EQ(rows(), expected);
  EXPECT_EQ(store().storedEventCount(), expected.size());
  store().close();
  EXPECT_EQ(rows(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Works, KwdStoreDamageFound,
    ::testing::Values(
        FirstWork{"ABurst",
                  [](KwdStoreDamageFound& t) {
                    t.storeAll({10, 11});
                  },
                  {{"10", "1", "0"}, {"11", "1", "0"}}},
        FirstWork{"AnEventAlone", [](KwdStoreDamageFound& t) { t.storeAll({10}); }, {{"10", "1", "0"}}},
        FirstWork{"ABatchTaken", [](KwdStoreDamageFound& t) { EXPECT_TRUE(t.takeBatch().empty()); }, {}},
        FirstWork{"TheCount", [](KwdStoreDamageFound& t) { EXPECT_EQ(t.store().getStoredEventsNum(), 0u); }, {}},
        FirstWork{"TheUserRowStored",
                  [](KwdStoreDamageFound& t) {
                    t.store().storeUser({"uid", 1, "2.1.0", 7});
                  },
                  {}},
        FirstWork{
            "TheConfigurationRead", [](KwdStoreDamageFound& t) { t.store().loadConfig([](KwdDataConfig) {}); }, {}}),
    [](const ::testing::TestParamInfo<FirstWork>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuile::test
