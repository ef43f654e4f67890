// The event store's promise when the file fails it, tried at every operation it makes: the N-th
// write, sync or read of the store's file fails, or at its N-th lock another connection takes the
// file's lock and holds it past the busy timeout, for every N, across a scenario of a store's life
// (an event alone, a burst that crosses the store's limit, batches taken, delivered and not, events
// sent alone). After each step, once the fault is lifted: every event handed to the store is stored
// once or waits in memory for its retry, or was evicted behind as many newer events as the limit
// (never while the store had room), the count equals the rows (once the store's next work has taken
// it again, where the fault refused the count's own read), no delivered event is handed out again,
// and SQLite is never called on a closed connection. At the end (the store closed) the file holds
// exactly the undelivered events left, waiting to be sent. A read that finds the file damaged makes
// the store set it aside and start a fresh one: the events in the damaged file are lost, by design
// (a damaged file is not read again), and the promise holds for every other event. The damage is
// found once, or lasts until the file is set aside (whichever work of the store's reads it), or
// another client of the file finds it and sets the file aside before the step or between its calls.
// A retry refused in turn, or finding the file damaged (a second fault, in the store's next work),
// changes none of this.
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
  // The fault runs no failure itself: as it fires, another connection takes the file's lock (a
  // writer's, or a reader's where the store holds the writer's already) and holds it until the step
  // ends, past the store's busy timeout.
  bool anotherConnectionLocks = false;
  // Faults of the store's next work, tried in turn after each fault of a step, once it is lifted:
  // that work begins with the retry of what the first fault left (an event to store, a change to
  // make), so its retry is refused in turn, or finds the file damaged.
  std::vector<FaultVfs::Fault> next = {};
  // No fault of the VFS: another client of the file (the push table) found it damaged and sets it
  // aside at the N-th point of the step, before it or between its calls to the store.
  bool anotherClientRecovers = false;
};
void PrintTo(const SweepMode& p, std::ostream* out) { *out << p.name; }

class KwdStoreSweep : public AnalyticsTest {
 protected:
  // Crossed by the scenario's burst: its first group of rows goes in whole, the second one by one,
  // the oldest rows evicted as it reaches the limit.
  static constexpr uint32_t kLimit = 100;

  KwdStore& store() { return KwdStore::getInstance(); }

  static std::filesystem::path file() {
    return platform::AppFolders::documents() / platform::SharedDatabase::kAnalysisFileName;
  }

  // A store on a fresh file, its tables made.
  void freshStore() {
    misuses_ = FaultVfs::misuses();
    ASSERT_TRUE(misuses_.has_value()) << "SQLite's log could not be set";
    KwdConfig::getInstance().setMaxStoreEventCount(kLimit);
    // Small batches: a batch's rows are marked and deleted one statement each.
    KwdConfig::getInstance().setMaxLoadEventCount(8);
    ASSERT_NE(store().getDB(), nullptr);
  }

  static std::filesystem::path journal() { return file().string() + "-journal"; }
  static std::filesystem::path aside() { return file().string() + ".damaged"; }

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
    FaultVfs::instance().repair();  // the file is written anew
    std::filesystem::remove(journal());
    std::filesystem::remove(aside());
    std::filesystem::remove(aside().string() + "-journal");
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << s.bytes;
    if (s.journal) std::ofstream(journal(), std::ios::binary | std::ios::trunc) << *s.journal;
    handed_ = s.handed;
    delivered_ = s.delivered;
    lostWithTheFile_.clear();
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

  // A point of a step (before it, or between its calls to the store) where another client of the
  // file may come in: at the chosen one, once the store's queue is idle, it sets the file aside as
  // the push table does when a statement of its own finds the file damaged.
  void point() {
    if (++points_ != recoverAt_) return;
    drain();
    ASSERT_TRUE(platform::SharedDatabase::analysis()->recoverDamagedFile());
    anotherClientRecovered_ = true;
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

  // A read that found the file damaged has made the store set it aside: its events are lost with
  // it, by design. The faults here damage nothing, so the file set aside still reads, and tells
  // which events went with it; the promise holds for the others.
  void noteEventsOfTheFileSetAside() {
    if (!std::filesystem::exists(aside())) return;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(aside().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(
                  db, "select ts from events",
                  [](void* self, int, char** texts, char**) {
                    static_cast<KwdStoreSweep*>(self)->lostWithTheFile_.insert(
                        static_cast<uint32_t>(std::strtoul(texts[0], nullptr, 10)));
                    return 0;
                  },
                  this, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::filesystem::remove(aside());
    ++recoveries_;
  }

  // Every undelivered event handed over that is neither in `present` nor in `memory` (nor lost with
  // a damaged file) has made room: evicted (or dropped from those waiting in memory) behind at
  // least kLimit newer events still kept, delivered, or kept until the file was set aside. One gone
  // while the store had room has fewer.
  void checkNoneLostWithRoom(const std::set<uint32_t>& present, const std::set<uint32_t>& memory) {
    auto kept = [&](uint32_t ts) {
      return present.contains(ts) || memory.contains(ts) || delivered_.contains(ts) || lostWithTheFile_.contains(ts);
    };
    for (uint32_t ts : handed_) {
      if (kept(ts)) continue;
      const auto newer = std::count_if(handed_.upper_bound(ts), handed_.end(), kept);
      EXPECT_GE(newer, kLimit) << "an event lost while the store had room: " << ts;
    }
  }

  // `countTaken`: false right after a fault that may have refused the count's own read, which the
  // store takes again at its next work.
  void checkAfterStep(bool countTaken = true) {
    drain();
    // The rows below cannot be read from a damaged file: one the store found stays only while it
    // is not set aside.
    ASSERT_FALSE(FaultVfs::instance().damaged()) << "the store found its file damaged and kept it";
    const auto misuses = FaultVfs::misuses();
    EXPECT_EQ(misuses, misuses_) << "SQLite was called on a closed connection";
    misuses_ = misuses;
    noteEventsOfTheFileSetAside();
    const auto stored = rows();
    std::set<uint32_t> present;
    size_t waitingRows = 0;
    for (const auto& [ts, status] : stored) {
      EXPECT_TRUE(present.insert(ts).second) << "event stored twice: " << ts;
      EXPECT_TRUE(handed_.contains(ts)) << "a row no one handed over: " << ts;
      if (status == 1) ++waitingRows;
    }
    if (countTaken) EXPECT_EQ(store().storedEventCount(), waitingRows) << "the count is not the rows'";
    EXPECT_LE(waitingRows, kLimit);
    std::vector<uint32_t> waiting;
    store().queue()->sync([&] { waiting = store().timesOfEventsWaitingToBeStored(); });
    std::set<uint32_t> memory;
    for (uint32_t ts : waiting) {
      EXPECT_TRUE(memory.insert(ts).second) << "event waiting twice: " << ts;
      EXPECT_FALSE(present.contains(ts)) << "event stored and waiting to be stored: " << ts;
      EXPECT_TRUE(handed_.contains(ts)) << "waiting, and no one handed it over: " << ts;
    }
    checkNoneLostWithRoom(present, memory);
  }

  void checkAtTheEnd() {
    store().close();
    ASSERT_FALSE(FaultVfs::instance().damaged()) << "the store found its file damaged and kept it";
    EXPECT_EQ(FaultVfs::misuses(), misuses_) << "SQLite was called on a closed connection";
    misuses_ = FaultVfs::misuses();
    noteEventsOfTheFileSetAside();
    std::set<uint32_t> present;
    for (const auto& [ts, status] : rows()) {
      EXPECT_TRUE(present.insert(ts).second) << "event stored twice: " << ts;
      EXPECT_TRUE(handed_.contains(ts)) << "a row no one handed over: " << ts;
      EXPECT_FALSE(delivered_.contains(ts)) << "a delivered event left to be sent again: " << ts;
      EXPECT_EQ(status, 1u) << "left marked as being sent: " << ts;
    }
    size_t inMemory = 0;
    store().queue()->sync([&] { inMemory = store().eventsWaitingToBeStored(); });
    EXPECT_EQ(inMemory, 0u) << "events not stored at the end";
    EXPECT_EQ(store().storedEventCount(), present.size());
    checkNoneLostWithRoom(present, {});
  }

  // The scenario's steps; each is followed by checkAfterStep.
  using Steps = std::vector<std::pair<const char*, std::function<void()>>>;
  Steps steps() {
    return {
        {"an event alone", [this] { store().storeEvent(event(1), nullptr); }},
        {"a burst of two groups, across the limit",
         [this] {
           QueueGate gate(*store().queue());
           for (uint32_t i = 0; i < 128; ++i) store().storeEvent(event(100 + i), nullptr);
         }},
        {"a batch taken and delivered",
         [this] {
           const auto batch = takeBatch();
           for (const auto& e : batch) delivered_.insert(e.ts);
           point();
           store().deleteEvents(batch, nullptr);
         }},
        {"a batch taken and not delivered",
         [this] {
           const auto batch = takeBatch();
           point();
           store().updateSendFailedEvents(batch);
         }},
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
           point();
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
    point();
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
  // what the fault left, failing as `next` says when given), then its end.
  void goOnFrom(const Steps& scenario, size_t k, std::optional<FaultVfs::Fault> next = std::nullopt,
                bool readRefused = false) {
    checkAfterStep(!readRefused);
    if (k + 1 < scenario.size()) {
      if (next) FaultVfs::instance().arm(*next);
      scenario[k + 1].second();
      drain();
      FaultVfs::instance().lift();
      checkAfterStep(!next || (next->kinds & FaultVfs::kReads) == 0);
    }
    checkAtTheEnd();
  }

  std::set<uint32_t> handed_;
  std::set<uint32_t> delivered_;
  std::set<uint32_t> lostWithTheFile_;  // events of files set aside as damaged
  size_t recoveries_ = 0;
  size_t points_ = 0;     // of the step under way
  size_t recoverAt_ = 0;  // the point where another client sets the file aside; 0 for none
  bool anotherClientRecovered_ = false;
  std::optional<uint64_t> misuses_;  // of SQLite's interface, as last checked
};

class KwdStoreFaultSweep : public KwdStoreSweep, public ::testing::WithParamInterface<SweepMode> {
 protected:
  // Step `k` with the mode's fault at its `n`-th operation (and, with `next`, a second fault in the
  // work after it), checked as it goes on to the end. False when the step has fewer operations.
  bool runWithFault(const Steps& scenario, const WithoutFaults& run, size_t k, uint64_t n,
                    std::optional<FaultVfs::Fault> next) {
    auto& vfs = FaultVfs::instance();
    restore(run.before[k]);
    if (GetParam().anotherClientRecovers) return recoverAtPoint(scenario, k, n, next);
    FaultVfs::Fault fault = GetParam().fault;
    fault.nth = n;
    sqlite3* other = nullptr;
    std::function<void()> atFault;
    if (GetParam().anotherConnectionLocks) {
      // On the real VFS: its locking is the same, and the fault VFS's lock is held as it fires.
      EXPECT_EQ(sqlite3_open_v2(file().c_str(), &other, SQLITE_OPEN_READWRITE, vfs.real()->zName), SQLITE_OK);
      atFault = [other] {
        if (sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
          EXPECT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr),
                    SQLITE_OK);
        }
      };
    }
    vfs.arm(fault, atFault);
    scenario[k].second();
    drain();
    vfs.lift();
    if (other != nullptr) {
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    }
    if (!vfs.fired()) return false;
    goOnFrom(scenario, k, next, (fault.kinds & FaultVfs::kReads) != 0);
    return true;
  }

  // Step `k` with another client setting the file aside at its `n`-th point.
  bool recoverAtPoint(const Steps& scenario, size_t k, uint64_t n, std::optional<FaultVfs::Fault> next) {
    points_ = 0;
    recoverAt_ = n;
    anotherClientRecovered_ = false;
    point();
    scenario[k].second();
    drain();
    recoverAt_ = 0;
    if (!anotherClientRecovered_) return false;
    goOnFrom(scenario, k, next);
    return true;
  }
};

TEST_P(KwdStoreFaultSweep, EveryEventIsStoredOnceAndNoDeliveredOneComesBack) {
  FaultVfs::AsDefault faults;
  const Steps scenario = steps();
  const WithoutFaults run = runWithoutFaults(scenario);
  ASSERT_FALSE(HasFailure()) << "the scenario fails without a fault";
  ASSERT_EQ(recoveries_, 0u);
  size_t faultsMade = 0;
  for (size_t k = 0; k < scenario.size(); ++k) {
    // After the step's fault, the store's next work goes without one, or with each of the mode's.
    std::vector<std::optional<FaultVfs::Fault>> nextFaults{std::nullopt};
    if (!GetParam().next.empty() && k + 1 < scenario.size())
      nextFaults.assign(GetParam().next.begin(), GetParam().next.end());
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 1000u) << "the step never ends its operations";
      SCOPED_TRACE(testing::Message() << "step: " << scenario[k].first << ", its operation " << n << " fails");
      bool fired = false;
      for (const auto& next : nextFaults) {
        testing::Message trace;
        if (!next) trace << "the next step without a fault";
        if (next)
          trace << "the next step's operation " << next->nth << (next->persistent ? " and every later one" : "");
        if (next) trace << (next->code == SQLITE_CORRUPT ? " finds the file damaged" : " fails");
        SCOPED_TRACE(trace);
        fired = runWithFault(scenario, run, k, n, next);
        if (!fired || HasFailure()) break;
      }
      if (HasFailure()) return;
      if (!fired) break;  // the step has fewer operations: each of them has failed
      ++faultsMade;
    }
  }
  EXPECT_GT(faultsMade, scenario.size());
  if (GetParam().fault.code == SQLITE_CORRUPT || GetParam().anotherClientRecovers)
    EXPECT_GT(recoveries_, 0u) << "no file was set aside";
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
        if (run.deliveredBy[k].contains(ts) || present.contains(ts)) continue;
        // Evicted to make room, behind as many newer events as the limit, kept or delivered.
        const auto newer = std::count_if(handed_.upper_bound(ts), handed_.end(), [&](uint32_t later) {
          return present.contains(later) || run.deliveredBy[k].contains(later);
        });
        EXPECT_GE(newer, kLimit) << "a stored event lost: " << ts;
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

constexpr FaultVfs::Fault kFullDisk{FaultVfs::kWrites, 1, SQLITE_FULL, false};
constexpr FaultVfs::Fault kDamagedAtARead{FaultVfs::kReads, 1, SQLITE_CORRUPT, false};

INSTANTIATE_TEST_SUITE_P(
    Modes, KwdStoreFaultSweep,
    ::testing::Values(
        SweepMode{"FullDisk", kFullDisk}, SweepMode{"SyncError", {FaultVfs::kSyncs, 1, SQLITE_IOERR_FSYNC, false}},
        SweepMode{"WriteErrorUntilTheStepEnds", {FaultVfs::kWrites, 1, SQLITE_IOERR_WRITE, true}},
        SweepMode{"DamagedAtARead", kDamagedAtARead},
        SweepMode{"DamagedFromAReadUntilSetAside", {FaultVfs::kReads, 1, SQLITE_CORRUPT, false, true}},
        SweepMode{"SetAsideByAnotherClient", {0, 1, SQLITE_OK, false}, false, {}, true},
        SweepMode{"BusyFromALock", {FaultVfs::kLocks, 1, SQLITE_OK, false}, true},
        SweepMode{
            "FullDiskThenItsRetryRefused", kFullDisk, false, {kFullDisk, {FaultVfs::kWrites, 1, SQLITE_FULL, true}}},
        SweepMode{"FullDiskThenDamagedAtItsRetry", kFullDisk, false, {kDamagedAtARead}}),
    [](const ::testing::TestParamInfo<SweepMode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuile::test
