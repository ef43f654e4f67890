// The analytics store against raw SQLite insert loops of the same rows in one transaction (the
// anchors), and the JSON serialisation of events. Read the figures as ratios in one run:
// BM_StoreEvents includes everything the caller pays for, serialising each event included (from
// the first storeEvent to the sync that finds every row stored); the raw loops get the texts
// ready-made, and BM_SerialiseEvents shows what serialising costs alone.
//
// Two anchors. The fair one (BM_RawInsertGrouped, "xFair") does what the store does: 64 rows per
// statement through one kept prepared insert, texts bound without a copy, one transaction, on the
// store's kind of connection (the same open flags and busy time-out, no pragma: the default
// rollback journal and syncs, as the store's) to a file on the same disk. It runs on the calling
// thread; the store hands the burst to its own queue's thread and back, which is the store's
// design, so the hand-overs are part of what "xFair" weighs. The plain one (BM_RawInsert, "xRaw")
// inserts one row per statement and copies each text, as a first-cut loop would: it flatters the
// store and is kept only to compare with earlier figures.
//
// The goal for the store is at least 0.9 of the fair loop's speed. BM_StoreEvents reports it as
// "xFair" (median fair time / median store time): each of its iterations runs both raw loops too,
// right after the store's, so all see the same load on the machine. "xFairSerialising" adds to the
// fair loop the time to serialise the same events, which the store does and the loop does not.
// BM_StoreReadyTexts stores events whose texts were made beforehand: its "xFair" is the store
// without the caller's serialising running beside it.
//
// The store's technique has a cost of its own on a given machine: its inserts run on another
// processor, beside the caller. BM_StoreEvents also runs the fair loop on a bare thread (a mutex and
// a condition, none of the store's code), once waited for ("threadCost": the loop's time so against
// the loop on the caller's thread) and once beside the caller serialising the burst, stepping off the
// caller's processor as the store's thread does ("besideCost"). "xBeside" is the store against that
// second run: what the store's own code adds, apart from what overlapping costs on this machine.
//
// The counts say where a burst's time goes (medians per burst): "commits" of the store's
// connection (the loop commits once); "waits", "fairWaits", "callerWaits": voluntary context
// switches (a block on a lock, a condition or a disk sync) of the store's queue thread, the loop's
// thread and the calling thread; "xCpu": CPU of the loop's thread / of the store's thread (also
// "storeCpuMs", "fairCpuMs"); "delayMs", "fairDelayMs", "callerDelayMs": time each was ready to
// run but waited for a processor (the scheduler's run delay); "handOverMs": the caller's
// storeEvent calls; "startMs": from the first storeEvent to the store's first statement (the
// queue's thread woken); "insertMs" from there to the commit's start, beside the loop's
// "fairInsertMs"; "commitEndMs": from the commit's start to the caller's sync returning (the
// journal syncs and the hand-back), beside the loop's "fairCommitMs"; "groupInserts" and
// "rowInserts": the store's insert statements of many rows and of one (the loop makes 156 and 16);
// "behindAtEnd": rows the store had not yet begun to insert when the caller's last storeEvent
// returned; "spilledPages", "fairSpilledPages": changed pages the page cache, full, wrote out
// within the transaction (after a journal sync), by the store and by the loop; "callerYields": times the caller
// gave its processor up to a queue thread that had taken none of a growing backlog; "processorMoves": times the
// queue's thread moved off the processor its caller ran on. BM_StoreReadyTexts gives its
// "handOverMs" too. The context line "cpus" says how many CPUs the run may use (1 when pinned, e.g. `taskset -c 4
// bench_analytics`): on one CPU the caller's serialising and the store's inserts take turns, so read "xFairSerialising"
// there.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/Kwd.h"
#include "analytics/KwdConfig.h"
#include "analytics/KwdDispatcher.h"
#include "analytics/KwdEvent.h"
#include "analytics/KwdHelper.h"
#include "analytics/KwdStore.h"
#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "platform/net/Reachability.h"

namespace {

constexpr int kEvents = 10000;

struct BenchHome {
  BenchHome() {
    char pattern[] = "/tmp/kuile-bench-XXXXXX";
    root = mkdtemp(pattern);
    platform::AppFolders::setHomeForTesting(root / "home");
    platform::AppFolders::setSharedForTesting(root / "shared");
    KwdConfig::getInstance().setMaxStoreEventCount(10 * kEvents);
    // Stored until asked for: the client's events stay in the table for BM_ClientEvents to count.
    KwdConfig::getInstance().setReportStrategy(6);
  }
  // The store and its queue stay up to the end of the process: only the files go.
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
};

BenchHome& home() {
  static BenchHome h;
  return h;
}

std::vector<std::shared_ptr<KwdEvent>> makeEvents(int n) {
  std::vector<std::shared_ptr<KwdEvent>> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto e = std::make_shared<KwdCustomEvent>();
    e->eventID = "event_" + std::to_string(i % 50);
    e->kvs = platform::Json::Object{{"item", "sku-" + std::to_string(i)}, {"count", i % 7}};
    e->sid = 42;
    out.push_back(std::move(e));
  }
  return out;
}

// Printed in the run's header: the ratios differ when the caller and the store share one CPU.
const bool kCpusNoted = [] {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  benchmark::AddCustomContext("cpus", std::to_string(cpus) + (cpus == 1 ? " (pinned)" : ""));
  return true;
}();

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What one thread of this process did, read from outside it: CPU seconds, voluntary context
// switches (it blocked: a lock, a condition, a disk sync), involuntary ones (it was preempted), and
// seconds it was ready to run but waited for a processor (the scheduler's run delay).
struct ThreadFacts {
  double cpu = 0;
  long waits = 0;
  long preempted = 0;
  double runDelay = 0;
  ThreadFacts operator-(const ThreadFacts& o) const {
    return {cpu - o.cpu, waits - o.waits, preempted - o.preempted, runDelay - o.runDelay};
  }
};
class ThreadWatch {
 public:
  // The calling thread.
  ThreadWatch() : ThreadWatch(pthread_self(), static_cast<pid_t>(::syscall(SYS_gettid))) {}
  ThreadWatch(pthread_t thread, pid_t tid) : tid_(tid) { pthread_getcpuclockid(thread, &clock_); }
  ThreadFacts now() const {
    ThreadFacts f;
    timespec ts{};
    if (clock_gettime(clock_, &ts) == 0) f.cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    const std::string task = "/proc/self/task/" + std::to_string(tid_);
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) f.waits = std::stol(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) f.preempted = std::stol(line.substr(27));
    }
    // "on-CPU ns, run-queue wait ns, time slices"
    std::ifstream schedstat(task + "/schedstat");
    double onCpu = 0, delay = 0;
    if (schedstat >> onCpu >> delay) f.runDelay = delay / 1e9;
    return f;
  }

 private:
  pid_t tid_;
  clockid_t clock_{};
};

// Changed pages the connection's cache, full, wrote out within a transaction (a spill: the
// journal is synced first), since it was opened.
int cacheSpills(sqlite3* db) {
  int current = 0, highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_SPILL, &current, &highest, 0);
  return current;
}

// An anchor: the rows' ready-made texts through one kept prepared insert, in one transaction, on a
// connection of its own to a file of its own. Grouped: 64 rows per statement with the texts bound
// in place, as the store's insert; else one row per statement, each text copied by SQLite.
class RawLoop {
 public:
  static constexpr size_t kGroup = 64;

  explicit RawLoop(bool grouped, const char* file = nullptr) : grouped_(grouped) {
    for (const auto& e : makeEvents(kEvents)) {
      texts_.push_back(e->toJsonString(false));
      stamps_.push_back(e->ts);
    }
    const auto path = home().root / (file != nullptr ? file : grouped ? "raw-grouped.db" : "raw.db");
    // The store's kind of connection (platform::SharedDatabase): the same open flags and busy
    // time-out, no pragma (the default rollback journal and syncs, as the store's file has).
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_,
                 "create table if not exists events(event_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, content "
                 "TEXT, status INTEGER, send_count INTEGER, ts INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "insert into events(content, status, send_count,ts) values(?1, ?2, ?3, ?4)", -1, &insert_,
                       nullptr);
    std::string sql = "insert into events(content, status, send_count,ts) values";
    for (size_t i = 0; i < kGroup; ++i) sql += i == 0 ? "(?,1,0,?)" : ",(?,1,0,?)";
    sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &insertGroup_, nullptr);
  }
  ~RawLoop() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(insertGroup_);
    sqlite3_close(db_);
  }
  RawLoop(const RawLoop&) = delete;
  RawLoop& operator=(const RawLoop&) = delete;

  // Seconds the inserts and the commit took; the rows are deleted afterwards, untimed. `thread`,
  // when given, gets the CPU and the waits of the same part.
  double run(ThreadFacts* thread = nullptr, bool clear = true) {
    const ThreadWatch watch;
    const ThreadFacts before = watch.now();
    const int spillsBefore = cacheSpills(db_);
    const auto start = std::chrono::steady_clock::now();
    sqlite3_exec(db_, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    size_t i = 0;
    for (; grouped_ && i + kGroup <= texts_.size(); i += kGroup) {
      int index = 1;
      for (size_t k = i; k < i + kGroup; ++k) {
        sqlite3_bind_text(insertGroup_, index++, texts_[k].data(), static_cast<int>(texts_[k].size()), SQLITE_STATIC);
        sqlite3_bind_int64(insertGroup_, index++, stamps_[k]);
      }
      sqlite3_step(insertGroup_);
      sqlite3_reset(insertGroup_);
    }
    // The rest (and every row of the plain loop) one by one; grouped, without copies.
    const auto copy = grouped_ ? SQLITE_STATIC : SQLITE_TRANSIENT;
    for (; i < texts_.size(); ++i) {
      sqlite3_bind_text(insert_, 1, texts_[i].data(), static_cast<int>(texts_[i].size()), copy);
      sqlite3_bind_int64(insert_, 2, 1);
      sqlite3_bind_int64(insert_, 3, 0);
      sqlite3_bind_int64(insert_, 4, stamps_[i]);
      sqlite3_step(insert_);
      sqlite3_clear_bindings(insert_);
      sqlite3_reset(insert_);
    }
    insertSeconds_ = secondsSince(start);
    spills_ = cacheSpills(db_) - spillsBefore;
    sqlite3_exec(db_, "END TRANSACTION", nullptr, nullptr, nullptr);
    const double seconds = secondsSince(start);
    if (thread != nullptr) {
      *thread = watch.now() - before;
    }
    if (clear) this->clear();
    return seconds;
  }
  void clear() { sqlite3_exec(db_, "delete from events", nullptr, nullptr, nullptr); }

  // Of the last run: seconds up to the commit, and the pages the cache spilled before it.
  double insertSeconds() const { return insertSeconds_; }
  int spills() const { return spills_; }

 private:
  bool grouped_;
  double insertSeconds_ = 0;
  int spills_ = 0;
  std::vector<std::string> texts_;
  std::vector<uint32_t> stamps_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* insertGroup_ = nullptr;
};

void BM_RawInsert(benchmark::State& state) {
  home();
  RawLoop raw(false);
  for (auto _ : state) state.SetIterationTime(raw.run());
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_RawInsertGrouped(benchmark::State& state) {
  home();
  RawLoop raw(true);
  for (auto _ : state) state.SetIterationTime(raw.run());
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// Moves the calling thread off `processor` when it runs there, as the store's queue thread does
// when it finds itself woken behind its caller. Written here, not taken from the platform layer: the
// anchor uses none of the code it is measured against.
void stepOff(int processor) {
  cpu_set_t allowed;
  if (sched_getcpu() != processor || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t others = allowed;
  CPU_CLR(processor, &others);
  if (CPU_COUNT(&others) > 0 && sched_setaffinity(0, sizeof others, &others) == 0) {
    sched_setaffinity(0, sizeof allowed, &allowed);
  }
}

// A bare thread that runs one job at a time for a caller who waits for it (a mutex and a condition,
// nothing of the store's). The fair loop run on it weighs the store's technique without its code: a
// sleeping thread woken, the caller woken back, and, when the caller goes on working meanwhile, the
// loop beside it on another processor.
class BareWorker {
 public:
  BareWorker() : thread_([this] { loop(); }) {}
  ~BareWorker() {
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BareWorker(const BareWorker&) = delete;
  BareWorker& operator=(const BareWorker&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard guard(mutex_);
      job_ = std::move(job);
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return !job_; });
  }
  void run(std::function<void()> job) {
    post(std::move(job));
    wait();
  }

 private:
  void loop() {
    std::unique_lock guard(mutex_);
    for (;;) {
      changed_.wait(guard, [&] { return stop_ || job_; });
      if (stop_) return;
      job_();
      job_ = nullptr;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

using Clock = std::chrono::steady_clock;

// Watches the store's connection while it lives: counts its commits and notes when the last one
// began (before its journal syncs) and when the first statement since mark() began.
class ConnectionWatch {
 public:
  explicit ConnectionWatch(KwdStore& store) : store_(store) { hook(this); }
  ~ConnectionWatch() { hook(nullptr); }
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;
  long commits() const { return commits_.load(); }
  // Inserts run since the start: single rows, and groups (a statement of many rows).
  long rowInserts() const { return rowInserts_.load(); }
  long groupInserts() const { return groupInserts_.load(); }
  int spills() {
    std::lock_guard guard(store_.lock());
    return cacheSpills(store_.getDB());
  }
  void mark() { firstStatement_.store(0); }
  Clock::time_point firstStatement() const { return Clock::time_point(Clock::duration(firstStatement_.load())); }
  Clock::time_point lastCommit() const { return Clock::time_point(Clock::duration(lastCommit_.load())); }

 private:
  static int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }
  void hook(ConnectionWatch* self) {
    sqlite3* db = store_.getDB();
    std::lock_guard guard(store_.lock());
    if (self == nullptr) {
      sqlite3_commit_hook(db, nullptr, nullptr);
      sqlite3_trace_v2(db, 0, nullptr, nullptr);
      return;
    }
    sqlite3_commit_hook(
        db,
        [](void* c) {
          auto* watch = static_cast<ConnectionWatch*>(c);
          ++watch->commits_;
          watch->lastCommit_.store(nowTicks());
          return 0;
        },
        self);
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* c, void* statement, void*) {
          auto* watch = static_cast<ConnectionWatch*>(c);
          int64_t unset = 0;
          watch->firstStatement_.compare_exchange_strong(unset, nowTicks());
          auto* s = static_cast<sqlite3_stmt*>(statement);

          if (sqlite3_stmt_readonly(s) == 0 && std::string_view(sqlite3_sql(s)).starts_with("insert into events")) {
            ++(sqlite3_bind_parameter_count(s) > 4 ? watch->groupInserts_ : watch->rowInserts_);
          }
          return 0;
        },
        self);
  }
  KwdStore& store_;
  std::atomic<long> commits_{0};
  std::atomic<long> rowInserts_{0};
  std::atomic<long> groupInserts_{0};
  std::atomic<int64_t> lastCommit_{0};
  std::atomic<int64_t> firstStatement_{0};
};

// Empties the store's table between bursts on the store's queue's thread, as the app's deletes after
// an upload run, and waits for it. Each loop empties its table on the thread that fills it: inserts
// after a table was emptied on another processor took 12 to 16 % longer here (docs/PERFORMANCE.md).
void emptyStore(KwdStore& store) {
  store.queue()->async([&store] { store.updateDatabase("delete from events"); });
  store.launch();
  store.queue()->sync([] {});
}

// The store's queue thread, watched from outside.
ThreadWatch storeThread(KwdStore& store) {
  std::promise<ThreadWatch> watch;
  store.queue()->async([&] { watch.set_value(ThreadWatch()); });
  return watch.get_future().get();
}

void BM_StoreEvents(benchmark::State& state) {
  home();
  auto& store = KwdStore::getInstance();
  const auto events = makeEvents(kEvents);
  RawLoop raw(false), fair(true), fairOnThread(true, "raw-grouped-thread.db");
  BareWorker worker;
  const ThreadWatch storeWatch = storeThread(store);
  const ThreadWatch callerWatch;
  ConnectionWatch commits(store);
  std::vector<double> storeTimes, rawTimes, fairTimes, threadTimes, besideTimes, serialiseTimes, handOverTimes,
      storeCommits, rowInserts, groupInserts, behindAtEnd, storeSpills, fairSpills, yields, moves;
  std::vector<ThreadFacts> storeFacts, callerFacts, fairFacts;
  std::vector<double> startLatency, storeInsert, storeCommitEnd, fairInsert, fairCommit;
  for (auto _ : state) {
    const long commitsBefore = commits.commits();
    const long rowsBefore = commits.rowInserts();
    const long groupsBefore = commits.groupInserts();
    const int spillsBefore = commits.spills();
    const uint32_t yieldsBefore = store.callerYields();
    const uint32_t movesBefore = store.processorMoves();
    commits.mark();
    const ThreadFacts storeBefore = storeWatch.now();
    const ThreadFacts callerBefore = callerWatch.now();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& e : events) store.storeEvent(e, nullptr);
    handOverTimes.push_back(secondsSince(start));
    const long insertedByThen = static_cast<long>(RawLoop::kGroup) * (commits.groupInserts() - groupsBefore) +
                                commits.rowInserts() - rowsBefore;
    behindAtEnd.push_back(static_cast<double>(kEvents - insertedByThen));
    store.queue()->sync([] {});
    const double seconds = secondsSince(start);
    const auto end = Clock::now();
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    startLatency.push_back(ms(commits.firstStatement() - start));
    storeInsert.push_back(ms(commits.lastCommit() - commits.firstStatement()));
    storeCommitEnd.push_back(ms(end - commits.lastCommit()));
    storeFacts.push_back(storeWatch.now() - storeBefore);
    callerFacts.push_back(callerWatch.now() - callerBefore);
    state.SetIterationTime(seconds);
    storeTimes.push_back(seconds);
    storeCommits.push_back(static_cast<double>(commits.commits() - commitsBefore));
    rowInserts.push_back(static_cast<double>(commits.rowInserts() - rowsBefore));
    groupInserts.push_back(static_cast<double>(commits.groupInserts() - groupsBefore));
    storeSpills.push_back(commits.spills() - spillsBefore);
    yields.push_back(store.callerYields() - yieldsBefore);
    moves.push_back(store.processorMoves() - movesBefore);
    if (store.storedEventCount() != kEvents) state.SkipWithError("not every event was stored");
    emptyStore(store);
    rawTimes.push_back(raw.run());
    ThreadFacts fairThread;
    fairTimes.push_back(fair.run(&fairThread));
    fairFacts.push_back(fairThread);
    fairSpills.push_back(fair.spills());
    fairInsert.push_back(1e3 * fair.insertSeconds());
    fairCommit.push_back(1e3 * (fairTimes.back() - fair.insertSeconds()));
    // The fair loop on the bare thread: waited for, then beside the caller serialising the burst.
    auto handed = Clock::now();
    worker.run([&] { fairOnThread.run(nullptr, false); });
    threadTimes.push_back(secondsSince(handed));
    worker.run([&] { fairOnThread.clear(); });
    handed = Clock::now();
    const int callerProcessor = sched_getcpu();
    worker.post([&] {
      stepOff(callerProcessor);
      fairOnThread.run(nullptr, false);
    });
    // Woken on this processor behind this thread, the worker needs a turn to step off (the store's
    // caller gives it one as its backlog grows).
    std::this_thread::yield();
    for (const auto& e : events) benchmark::DoNotOptimize(e->toJsonString(false));
    worker.wait();
    besideTimes.push_back(secondsSince(handed));
    worker.run([&] { fairOnThread.clear(); });
    const auto serialising = std::chrono::steady_clock::now();
    for (const auto& e : events) benchmark::DoNotOptimize(e->toJsonString(false));
    serialiseTimes.push_back(secondsSince(serialising));
  }
  const auto of = [](const std::vector<ThreadFacts>& facts, auto field) {
    std::vector<double> v;
    for (const ThreadFacts& f : facts) v.push_back(static_cast<double>(f.*field));
    return median(v);
  };
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["xFair"] = median(fairTimes) / median(storeTimes);
  // The fair loop on a bare thread: "threadCost", waited for, is what the two hand-overs cost it;
  // "besideCost", beside the caller's serialising, what its store's technique costs it on this
  // machine. "xBeside" is the store against the latter: its own code's share of the gap.
  state.counters["threadCost"] = median(threadTimes) / median(fairTimes);
  state.counters["besideCost"] = median(besideTimes) / median(fairTimes);
  state.counters["xBeside"] = median(besideTimes) / median(storeTimes);
  // The fair loop with the serialising the store does for its caller (the loop gets the texts).
  state.counters["xFairSerialising"] = (median(fairTimes) + median(serialiseTimes)) / median(storeTimes);
  state.counters["xRaw"] = median(rawTimes) / median(storeTimes);
  state.counters["commits"] = median(storeCommits);
  state.counters["rowInserts"] = median(rowInserts);
  state.counters["groupInserts"] = median(groupInserts);
  state.counters["behindAtEnd"] = median(behindAtEnd);
  state.counters["spilledPages"] = median(storeSpills);
  state.counters["fairSpilledPages"] = median(fairSpills);
  state.counters["callerYields"] = median(yields);
  state.counters["processorMoves"] = median(moves);
  state.counters["waits"] = of(storeFacts, &ThreadFacts::waits);
  state.counters["fairWaits"] = of(fairFacts, &ThreadFacts::waits);
  state.counters["callerWaits"] = of(callerFacts, &ThreadFacts::waits);
  state.counters["xCpu"] = of(fairFacts, &ThreadFacts::cpu) / of(storeFacts, &ThreadFacts::cpu);
  // Milliseconds: the store's thread and the loop's ready to run but waiting for a processor, and
  // the caller's hand-over of the burst (its storeEvent calls) before its closing sync.
  state.counters["delayMs"] = 1e3 * of(storeFacts, &ThreadFacts::runDelay);
  state.counters["fairDelayMs"] = 1e3 * of(fairFacts, &ThreadFacts::runDelay);
  state.counters["callerDelayMs"] = 1e3 * of(callerFacts, &ThreadFacts::runDelay);
  state.counters["handOverMs"] = 1e3 * median(handOverTimes);
  state.counters["storeMs"] = 1e3 * median(storeTimes);
  state.counters["fairMs"] = 1e3 * median(fairTimes);
  state.counters["startMs"] = median(startLatency);
  state.counters["insertMs"] = median(storeInsert);
  state.counters["commitEndMs"] = median(storeCommitEnd);
  state.counters["fairInsertMs"] = median(fairInsert);
  state.counters["fairCommitMs"] = median(fairCommit);
  state.counters["storeCpuMs"] = 1e3 * of(storeFacts, &ThreadFacts::cpu);
  state.counters["fairCpuMs"] = 1e3 * of(fairFacts, &ThreadFacts::cpu);
}

// An event whose text was made beforehand: storing these leaves the caller only the hand-over, so
// "xFair" here is the store against the fair loop without the caller's serialising beside it.
class ReadyEvent : public KwdEventProtocol {
 public:
  explicit ReadyEvent(std::string text) : text_(std::move(text)) {}
  int32_t getType() const override { return 0; }
  void encode(KwdJsonObjectWriter&) override {}
  std::string toJsonString(bool) override { return text_; }

 private:
  std::string text_;
};

void BM_StoreReadyTexts(benchmark::State& state) {
  home();
  auto& store = KwdStore::getInstance();
  std::vector<std::shared_ptr<KwdEventProtocol>> events;
  for (const auto& e : makeEvents(kEvents)) {
    auto ready = std::make_shared<ReadyEvent>(e->toJsonString(false));
    ready->ts = e->ts;
    events.push_back(std::move(ready));
  }
  RawLoop fair(true);
  std::vector<double> storeTimes, fairTimes, handOverTimes;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& e : events) store.storeEvent(e, nullptr);
    handOverTimes.push_back(secondsSince(start));
    store.queue()->sync([] {});
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    storeTimes.push_back(seconds);
    if (store.storedEventCount() != kEvents) state.SkipWithError("not every event was stored");
    emptyStore(store);
    fairTimes.push_back(fair.run());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["xFair"] = median(fairTimes) / median(storeTimes);
  state.counters["handOverMs"] = 1e3 * median(handOverTimes);
}

// The app's own road: events made by the client (Kwd::trackCustomEvent, as a page's calls make
// them) go through its task queue to the store; without a network they are stored. Only the count
// is read: "commits", the mean per burst of the store's connection (1 is the least a burst costs).
void BM_ClientEvents(benchmark::State& state) {
  home();
  // The client logs each event it stores for want of a network.
  const auto sink = platform::setSystemLogSink([](std::string_view) {});
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::offline());
  Kwd::startWithAppkey(std::string("K7Q2M9X4B1ZP"));
  auto& store = KwdStore::getInstance();
  Kwd::getInstance().getTaskQueue()->sync([] {});
  store.queue()->sync([] {});
  ConnectionWatch commits(store);
  const int n = static_cast<int>(state.range(0));
  std::vector<double> perBurst;
  for (auto _ : state) {
    const long before = commits.commits();
    for (int i = 0; i < n; ++i) Kwd::trackCustomEvent(std::string("tap"), platform::Json::Array{platform::Json(i)});
    Kwd::getInstance().getTaskQueue()->sync([] {});
    store.queue()->sync([] {});
    perBurst.push_back(static_cast<double>(commits.commits() - before));
    state.PauseTiming();
    emptyStore(store);
    state.ResumeTiming();
  }
  double sum = 0;
  for (double c : perBurst) sum += c;
  state.counters["commits"] = perBurst.empty() ? 0 : sum / static_cast<double>(perBurst.size());
  platform::Reachability::setOverrideForTesting(std::nullopt);
  platform::setSystemLogSink(sink);
}

void BM_SerialiseEvents(benchmark::State& state) {
  home();
  const auto events = makeEvents(kEvents);
  for (auto _ : state) {
    for (const auto& e : events) benchmark::DoNotOptimize(e->toJsonString(false));
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_SerialiseBatch(benchmark::State& state) {
  home();
  const auto events = makeEvents(30);
  for (auto _ : state) {
    std::vector<std::string> texts;
    texts.reserve(events.size());
    for (const auto& e : events) texts.push_back(e->toJsonString(false));
    benchmark::DoNotOptimize(KwdDispatcher::batchText(texts));
  }
  state.SetItemsProcessed(state.iterations() * 30);
}

}  // namespace

// Both end in a commit whose journal sync varies from one run to the next: compare the medians.
// Time is the wall time of the timed part (the store works on its own thread); the CPU column of
// BM_StoreEvents is the calling thread's over the whole iteration, its paired raw run included.
BENCHMARK(BM_RawInsert)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawInsertGrouped)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StoreEvents)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StoreReadyTexts)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ClientEvents)->Arg(3)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SerialiseEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialiseBatch)->Unit(benchmark::kMicrosecond);
