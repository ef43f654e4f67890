// The event store's promise when the file refuses a write, tried at every write it makes: the N-th
// write (or sync) of the store's file fails, for every N, across a scenario of a store's life (an
// event alone, a burst, batches taken, delivered and not, events sent alone). After each step, once
// the fault is lifted: every event handed to the store is stored once or waits in memory for its
// retry, the count equals the rows, nothing is evicted below the limit, and no delivered event is
// handed out again. At the end (the store closed) the file holds exactly the undelivered events,
// waiting to be sent.
//
// The same scenario with the process killed at each of the store's writes, syncs, truncates and
// deletes in turn: the next start finds a sound file, every event stored before the step that was
// not delivered in it, none delivered before it, each event once and the count equal to the rows.

#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "platform/fs/AppFolders.h"
#include "tests/analytics/AnalyticsFixture.h"
#include "tests/support/FaultVfs.h"

namespace kuile::test {
namespace {

struct SweepMode {
  const char* name;
  FaultVfs::Fault fault;  // its `nth` is swept
};
void PrintTo(const SweepMode& p, std::ostream* out) { *out << p.name; }

class KwdStoreSweep : public AnalyticsTest {
 protected:
  static constexpr uint32_t kLimit = 160;  // above every event the scenario hands over

  KwdStore& store() { return KwdStore::getInstance(); }

  static std::filesystem::path file() {
    return platform::AppFolders::documents() / platform::SharedDatabase::kAnalysisFileName;
  }

  // A store on a fresh file, its tables made.
  void freshStore() {
    KwdConfig::getInstance().setMaxStoreEventCount(kLimit);
    // Small batches: a batch's rows are marked and deleted one statement each.
    KwdConfig::getInstance().setMaxLoadEventCount(8);
    ASSERT_NE(store().getDB(), nullptr);
  }

  static std::filesystem::path journal() { return file().string() + "-journal"; }

  // The files between two steps (or as a kill left them), and what had been handed over and
  // delivered by then.
  struct Snapshot {
    std::string bytes;
    std::optional<std::string> journal;
    std::set<uint32_t> handed, delivered;
  };
  static std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The files as the disk has them now; called by the fault VFS as it fires, so no SQLite here.
  static Snapshot onDisk() {
    Snapshot s{contents(file()), std::nullopt, {}, {}};
    if (std::filesystem::exists(journal())) s.journal = contents(journal());
    return s;
  }
  Snapshot snapshot() {
    drain();
    Snapshot s = onDisk();
    s.handed = handed_;
    s.delivered = delivered_;
    return s;
  }
  // The process ends: the store and its connection are forgotten.
  static void endProcess() {
    KwdStore::resetForTesting();
    platform::SharedDatabase::resetForTesting();
  }
  // A store started on the snapshot's files, as the next start would be.
  void startOn(const Snapshot& s) {
    std::filesystem::remove(journal());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << s.bytes;
    if (s.journal) std::ofstream(journal(), std::ios::binary | std::ios::trunc) << *s.journal;
    handed_ = s.handed;
    delivered_ = s.delivered;
    store().launch();
    drain();
  }
  void restore(const Snapshot& s) {
    endProcess();
    startOn(s);
  }

  std::shared_ptr<KwdCustomEvent> event(uint32_t ts) {
    auto e = std::make_shared<KwdCustomEvent>();
    e->ts = ts;
    e->eventID = "e" + std::to_string(ts);
    handed_.insert(ts);
    return e;
  }

  void drain() {
    store().queue()->sync([] {});
  }

  // (ts, status) of every row, through the store's own connection.
  std::vector<std::pair<uint32_t, uint32_t>> rows() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "select ts, status from events order by ts", -1, &s, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    int rc = SQLITE_ROW;
    while (s != nullptr && (rc = sqlite3_step(s)) == SQLITE_ROW) {
      out.emplace_back(static_cast<uint32_t>(sqlite3_column_int64(s, 0)),
                       static_cast<uint32_t>(sqlite3_column_int64(s, 1)));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return out;
  }

  // The first column of the first row `sql` gives, through the store's own connection.
  std::string sqliteText(const char* sql) {
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(s);
    return out;
  }

  // A batch taken as the scheduler takes it: none of it may have been delivered already.
  std::vector<KwdStoreEvent> takeBatch() {
    std::vector<KwdStoreEvent> batch;
    store().queue()->sync([&] { batch = store().takeBatch(); });
    for (const auto& e : batch) EXPECT_FALSE(delivered_.contains(e.ts)) << "delivered event handed out again: " << e.ts;
    return batch;
  }

  void checkAfterStep() {
    drain();
    const auto stored = rows();
    std::set<uint32_t> seen;
    size_t waitingRows = 0;
    size_t undeliveredStored = 0;
    for (const auto& [ts, status] : stored) {
      EXPECT_TRUE(seen.insert(ts).second) << "event stored twice: " << ts;
      EXPECT_TRUE(handed_.contains(ts)) << "a row no one handed over: " << ts;
      if (status == 1) ++waitingRows;
      if (!delivered_.contains(ts)) ++undeliveredStored;
    }
    EXPECT_EQ(store().storedEventCount(), waitingRows) << "the count is not the rows'";
    size_t inMemory = 0;
    store().queue()->sync([&] { inMemory = store().eventsWaitingToBeStored(); });
    size_t undelivered = 0;
    for (uint32_t ts : handed_) undelivered += delivered_.contains(ts) ? 0 : 1;
    EXPECT_EQ(undeliveredStored + inMemory, undelivered)
        << undeliveredStored << " stored and " << inMemory << " waiting in memory";
  }

  void checkAtTheEnd() {
    store().close();
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (uint32_t ts : handed_) {
      if (!delivered_.contains(ts)) want.emplace_back(ts, 1);
    }
    EXPECT_EQ(rows(), want);
    EXPECT_EQ(store().storedEventCount(), want.size());
  }

  // The scenario's steps; each is followed by checkAfterStep.
  using Steps = std::vector<std::pair<const char*, std::function<void()>>>;
  Steps steps() {
    return {
        {"an event alone", [this] { store().storeEvent(event(1), nullptr); }},
        {"a burst of two groups",
         [this] {
           QueueGate gate(*store().queue());
           for (uint32_t i = 0; i < 128; ++i) store().storeEvent(event(100 + i), nullptr);
         }},
        {"a batch taken and delivered",
         [this] {
           const auto batch = takeBatch();
           for (const auto& e : batch) delivered_.insert(e.ts);
           store().deleteEvents(batch, nullptr);
         }},
        {"a batch taken and not delivered", [this] { store().updateSendFailedEvents(takeBatch()); }},
        {"an event sent alone and delivered",
         [this] {
           auto e = event(3000);
           delivered_.insert(e->ts);
           sendAlone(e, true);
         }},
        {"an event sent alone and refused", [this] { sendAlone(event(3001), false); }},
        {"the next burst",
         [this] {
           QueueGate gate(*store().queue());
           store().storeEvent(event(4000), nullptr);
           store().storeEvent(event(4001), nullptr);
         }},
        {"another batch taken and delivered",
         [this] {
           const auto batch = takeBatch();
           for (const auto& e : batch) delivered_.insert(e.ts);
           store().deleteEvents(batch, nullptr);
         }},
    };
  }

  // As KwdScheduler::sendAlone settles it: stored marked as being sent, then deleted once
  // delivered or put back; one whose row was not stored goes as it is, and is stored if refused.
  void sendAlone(const std::shared_ptr<KwdCustomEvent>& e, bool delivered) {
    KwdStoreEvent row;
    store().storeEventBeingSent(e->toJsonString(false), e->ts, false,
                                [&](const KwdStoreEvent& stored) { row = stored; });
    drain();
    EXPECT_EQ(row.ts, e->ts);
    if (row.eventId != 0 && delivered) store().deleteEvents({row}, nullptr);
    if (row.eventId != 0 && !delivered) store().putBackEventsBeingSent({row});
    if (row.eventId == 0 && !delivered) store().storeEvent(e, nullptr);
  }

  // The scenario without a fault, from a fresh store: the files before each step, from which each
  // fault is tried rather than after every step before it again, and what was delivered by the end
  // of each step.
  struct WithoutFaults {
    std::vector<Snapshot> before;
    std::vector<std::set<uint32_t>> deliveredBy;
  };
  WithoutFaults runWithoutFaults(const Steps& scenario) {
    WithoutFaults run;
    freshStore();
    for (const auto& [name, step] : scenario) {
      run.before.push_back(snapshot());
      step();
      checkAfterStep();
      run.deliveredBy.push_back(delivered_);
    }
    return run;
  }

  // After a fault in step `k`: the store as the step left it, then its next work (which tries again
  // what the fault left), then its end.
  void goOnFrom(const Steps& scenario, size_t k) {
    checkAfterStep();
    if (k + 1 < scenario.size()) {
      scenario[k + 1].second();
      checkAfterStep();
    }
    checkAtTheEnd();
  }

  std::set<uint32_t> handed_;
  std::set<uint32_t> delivered_;
};

class KwdStoreFaultSweep : public KwdStoreSweep, public ::testing::WithParamInterface<SweepMode> {};

TEST_P(KwdStoreFaultSweep, EveryEventIsStoredOnceAndNoDeliveredOneComesBack) {
  FaultVfs::AsDefault faults;
  auto& vfs = FaultVfs::instance();
  const Steps scenario = steps();
  const WithoutFaults run = runWithoutFaults(scenario);
  ASSERT_FALSE(HasFailure()) << "the scenario fails without a fault";
  size_t failedWrites = 0;
  for (size_t k = 0; k < scenario.size(); ++k) {
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 1000u) << "the step never ends its writes";
      SCOPED_TRACE(testing::Message() << "step: " << scenario[k].first << ", its write " << n << " fails");
      restore(run.before[k]);
      FaultVfs::Fault fault = GetParam().fault;
      fault.nth = n;
      vfs.arm(fault);
      scenario[k].second();
      drain();
      if (!vfs.fired()) break;  // the step has fewer writes: each of them has failed
      ++failedWrites;
      vfs.lift();
      goOnFrom(scenario, k);
      if (HasFailure()) return;
    }
    vfs.lift();
  }
  EXPECT_GT(failedWrites, scenario.size());
}

// A kill leaves the files as they are at that moment: the fault VFS copies them as the chosen
// operation is reached, and fails it and every later one, so the dying process writes nothing more.
TEST_F(KwdStoreSweep, AKillAtAnyOperationLeavesEachEventOnceAndNoDeliveredOneBack) {
  FaultVfs::AsDefault faults;
  auto& vfs = FaultVfs::instance();
  const Steps scenario = steps();
  const WithoutFaults run = runWithoutFaults(scenario);
  ASSERT_FALSE(HasFailure()) << "the scenario fails without a kill";
  size_t kills = 0;
  for (size_t k = 0; k < scenario.size(); ++k) {
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 1000u) << "the step never ends its operations";
      SCOPED_TRACE(testing::Message() << "step: " << scenario[k].first << ", killed at its operation " << n);
      restore(run.before[k]);
      std::set<uint32_t> storedBefore;
      for (const auto& [ts, status] : rows()) storedBefore.insert(ts);
      std::optional<Snapshot> left;
      vfs.arm({FaultVfs::kWrites | FaultVfs::kSyncs | FaultVfs::kTruncates | FaultVfs::kDeletes, n, SQLITE_IOERR, true},
              [&left] { left = onDisk(); });
      scenario[k].second();
      drain();
      endProcess();
      vfs.lift();
      if (!left) break;  // the step has fewer operations: it was killed at each of them
      ++kills;
      left->handed = handed_;
      left->delivered = delivered_;
      startOn(*left);

      std::set<uint32_t> present;
      for (const auto& [ts, status] : rows()) {
        EXPECT_TRUE(present.insert(ts).second) << "event stored twice: " << ts;
        EXPECT_TRUE(handed_.contains(ts)) << "a row no one handed over: " << ts;
        EXPECT_EQ(status, 1u) << "the start leaves no row marked as being sent: " << ts;
      }
      EXPECT_EQ(store().storedEventCount(), present.size()) << "the count is not the rows'";
      EXPECT_EQ(sqliteText("pragma integrity_check"), "ok");
      for (uint32_t ts : storedBefore) {
        if (!run.deliveredBy[k].contains(ts)) EXPECT_TRUE(present.contains(ts)) << "a stored event lost: " << ts;
      }
      for (uint32_t ts : run.before[k].delivered) EXPECT_FALSE(present.contains(ts)) << "delivered and back: " << ts;

      // The new run goes on from there: what the kill took (events in memory) is gone, and what it
      // kept of a delivery not yet settled is sent again.
      std::set<uint32_t> handed = present;
      for (uint32_t ts : delivered_) {
        if (!present.contains(ts)) handed.insert(ts);
      }
      std::erase_if(delivered_, [&](uint32_t ts) { return present.contains(ts); });
      handed_ = std::move(handed);
      goOnFrom(scenario, k);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(kills, scenario.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, KwdStoreFaultSweep,
                         ::testing::Values(SweepMode{"FullDisk", {FaultVfs::kWrites, 1, SQLITE_FULL, false}},
                                           SweepMode{"SyncError", {FaultVfs::kSyncs, 1, SQLITE_IOERR_FSYNC, false}},
                                           SweepMode{"WriteErrorUntilTheStepEnds",
                                                     {FaultVfs::kWrites, 1, SQLITE_IOERR_WRITE, true}}),
                         [](const ::testing::TestParamInfo<SweepMode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuile::test
