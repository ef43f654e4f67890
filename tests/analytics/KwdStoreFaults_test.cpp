// The event store's promise when the file refuses a write, tried at every write it makes: the N-th
// write (or sync) of the store's file fails, for every N, across a scenario of a store's life (an
// event alone, a burst, batches taken, delivered and not, events sent alone). After each step, once
// the fault is lifted: every event handed to the store is stored once or waits in memory for its
// retry, the count equals the rows, nothing is evicted below the limit, and no delivered event is
// handed out again. At the end (the store closed) the file holds exactly the undelivered events,
// waiting to be sent.

#include <fstream>
#include <iterator>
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

class KwdStoreFaultSweep : public AnalyticsTest, public ::testing::WithParamInterface<SweepMode> {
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

  // The file between two steps, and what had been handed over and delivered by then.
  struct Snapshot {
    std::string bytes;
    std::set<uint32_t> handed, delivered;
  };
  Snapshot snapshot() {
    drain();
    std::ifstream in(file(), std::ios::binary);
    return {std::string(std::istreambuf_iterator<char>(in), {}), handed_, delivered_};
  }
  // A store started on the snapshot's file, as the next start would be.
  void restore(const Snapshot& s) {
    KwdStore::resetForTesting();
    platform::SharedDatabase::resetForTesting();
    std::filesystem::remove(file().string() + "-journal");
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << s.bytes;
    handed_ = s.handed;
    delivered_ = s.delivered;
    store().launch();
    drain();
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
  std::vector<std::pair<const char*, std::function<void()>>> steps() {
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
    uint32_t id = 0;
    store().storeEventBeingSent(e->toJsonString(false), e->ts, false, [&](uint32_t stored) { id = stored; });
    drain();
    KwdStoreEvent row;
    row.eventId = id;
    row.ts = e->ts;
    if (id != 0 && delivered) store().deleteEvents({row}, nullptr);
    if (id != 0 && !delivered) store().putBackEventsBeingSent({row});
    if (id == 0 && !delivered) store().storeEvent(e, nullptr);
  }

  std::set<uint32_t> handed_;
  std::set<uint32_t> delivered_;
};

TEST_P(KwdStoreFaultSweep, EveryEventIsStoredOnceAndNoDeliveredOneComesBack) {
  FaultVfs::AsDefault faults;
  auto& vfs = FaultVfs::instance();
  const auto scenario = steps();
  // The state before each step, from a run without faults: each write is then failed from there,
  // rather than after running every step before it again.
  std::vector<Snapshot> before;
  freshStore();
  for (const auto& [name, step] : scenario) {
    before.push_back(snapshot());
    step();
    checkAfterStep();
  }
  ASSERT_FALSE(HasFailure()) << "the scenario fails without a fault";
  size_t failedWrites = 0;
  for (size_t k = 0; k < scenario.size(); ++k) {
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 1000u) << "the step never ends its writes";
      SCOPED_TRACE(testing::Message() << "step: " << scenario[k].first << ", its write " << n << " fails");
      restore(before[k]);
      FaultVfs::Fault fault = GetParam().fault;
      fault.nth = n;
      vfs.arm(fault);
      scenario[k].second();
      drain();
      if (!vfs.fired()) break;  // the step has fewer writes: each of them has failed
      ++failedWrites;
      vfs.lift();
      checkAfterStep();
      // The store's next work, which tries again what the fault left.
      if (k + 1 < scenario.size()) {
        scenario[k + 1].second();
        checkAfterStep();
      }
      checkAtTheEnd();
      if (HasFailure()) return;
    }
    vfs.lift();
  }
  EXPECT_GT(failedWrites, scenario.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, KwdStoreFaultSweep,
                         ::testing::Values(SweepMode{"FullDisk", {FaultVfs::kWrites, 1, SQLITE_FULL, false}},
                                           SweepMode{"SyncError", {FaultVfs::kSyncs, 1, SQLITE_IOERR_FSYNC, false}},
                                           SweepMode{"WriteErrorUntilTheStepEnds",
                                                     {FaultVfs::kWrites, 1, SQLITE_IOERR_WRITE, true}}),
                         [](const ::testing::TestParamInfo<SweepMode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuile::test
