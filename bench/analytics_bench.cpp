// The analytics store against raw SQLite insert loops of the same rows in one transaction (the
// anchors), and the JSON serialisation of events. Read the figures as ratios in one run:
// BM_StoreEvents includes everything the caller pays for, serialising each event included (from
// the first storeEvent to the sync that finds every row stored); the raw loops get the texts
// ready-made, and BM_SerialiseEvents shows what serialising costs alone.
//
// Two anchors. The fair one (BM_RawInsertGrouped, "xFair") does what the store does: 64 rows per
// statement through one kept prepared insert, texts bound without a copy, one transaction. The
// plain one (BM_RawInsert, "xRaw") inserts one row per statement and copies each text, as a
// first-cut loop would: it flatters the store and is kept only to compare with earlier figures.
//
// The goal for the store is at least 0.8 of the fair loop's speed. BM_StoreEvents reports it as
// "xFair" (median fair time / median store time): each of its iterations runs both raw loops too,
// right after the store's, so all see the same load on the machine. "xFairSerialising" adds to the
// fair loop the time to serialise the same events, which the store does and the loop does not. The context line "cpus"
// says how many CPUs the run may use (1 when pinned, e.g. `taskset -c 4 bench_analytics`).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analytics/KwdConfig.h"
#include "analytics/KwdDispatcher.h"
#include "analytics/KwdEvent.h"
#include "analytics/KwdHelper.h"
#include "analytics/KwdStore.h"
#include "platform/fs/AppFolders.h"

namespace {

constexpr int kEvents = 10000;

struct BenchHome {
  BenchHome() {
    char pattern[] = "/tmp/kuile-bench-XXXXXX";
    root = mkdtemp(pattern);
    platform::AppFolders::setHomeForTesting(root / "home");
    platform::AppFolders::setSharedForTesting(root / "shared");
    KwdConfig::getInstance().setMaxStoreEventCount(10 * kEvents);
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

// An anchor: the rows' ready-made texts through one kept prepared insert, in one transaction, on a
// connection of its own to a file of its own. Grouped: 64 rows per statement with the texts bound
// in place, as the store's insert; else one row per statement, each text copied by SQLite.
class RawLoop {
 public:
  static constexpr size_t kGroup = 64;

  explicit RawLoop(bool grouped) : grouped_(grouped) {
    for (const auto& e : makeEvents(kEvents)) {
      texts_.push_back(e->toJsonString(false));
      stamps_.push_back(e->ts);
    }
    const auto path = home().root / (grouped ? "raw-grouped.db" : "raw.db");
    sqlite3_open(path.c_str(), &db_);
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

  // Seconds the inserts and the commit took; the rows are deleted afterwards, untimed.
  double run() {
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
    sqlite3_exec(db_, "END TRANSACTION", nullptr, nullptr, nullptr);
    const double seconds = secondsSince(start);
    sqlite3_exec(db_, "delete from events", nullptr, nullptr, nullptr);
    return seconds;
  }

 private:
  bool grouped_;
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

void BM_StoreEvents(benchmark::State& state) {
  home();
  auto& store = KwdStore::getInstance();
  const auto events = makeEvents(kEvents);
  RawLoop raw(false), fair(true);
  std::vector<double> storeTimes, rawTimes, fairTimes, serialiseTimes;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& e : events) store.storeEvent(e, nullptr);
    store.queue()->sync([] {});
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    storeTimes.push_back(seconds);
    if (store.storedEventCount() != kEvents) state.SkipWithError("not every event was stored");
    store.updateDatabase("delete from events");
    store.launch();
    store.queue()->sync([] {});
    rawTimes.push_back(raw.run());
    fairTimes.push_back(fair.run());
    const auto serialising = std::chrono::steady_clock::now();
    for (const auto& e : events) benchmark::DoNotOptimize(e->toJsonString(false));
    serialiseTimes.push_back(secondsSince(serialising));
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["xFair"] = median(fairTimes) / median(storeTimes);
  // The fair loop with the serialising the store does for its caller (the loop gets the texts).
  state.counters["xFairSerialising"] = (median(fairTimes) + median(serialiseTimes)) / median(storeTimes);
  state.counters["xRaw"] = median(rawTimes) / median(storeTimes);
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
BENCHMARK(BM_SerialiseEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialiseBatch)->Unit(benchmark::kMicrosecond);
