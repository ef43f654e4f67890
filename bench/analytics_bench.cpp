// The analytics store against a raw SQLite insert loop of the same rows in one transaction (the
// anchor), and the JSON serialisation of an upload batch. Read the figures as ratios in one run:
// BM_StoreEvents includes serialising each event (straight to text, in key order), BM_RawInsert
// gets the texts ready-made, and BM_SerialiseEvents shows what that part costs alone. The goal
// for the store is at least 0.8 of the raw loop's speed (median time of raw / median of store).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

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

void BM_StoreEvents(benchmark::State& state) {
  home();
  auto& store = KwdStore::getInstance();
  const auto events = makeEvents(kEvents);
  for (auto _ : state) {
    for (const auto& e : events) store.storeEvent(e, nullptr);
    store.queue()->sync([] {});
    state.PauseTiming();
    store.updateDatabase("delete from events");
    store.launch();
    store.queue()->sync([] {});
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_RawInsert(benchmark::State& state) {
  home();
  std::vector<std::string> texts;
  std::vector<uint32_t> stamps;
  for (const auto& e : makeEvents(kEvents)) {
    texts.push_back(e->toJsonString(false));
    stamps.push_back(e->ts);
  }
  sqlite3* db = nullptr;
  const auto path = home().root / "raw.db";
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "create table if not exists events(event_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, content TEXT, "
               "status INTEGER, send_count INTEGER, ts INTEGER)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "insert into events(content, status, send_count,ts) values(?1, ?2, ?3, ?4)", -1, &insert,
                     nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_text(insert, 1, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, 1);
      sqlite3_bind_int64(insert, 3, 0);
      sqlite3_bind_int64(insert, 4, stamps[i]);
      sqlite3_step(insert);
      sqlite3_clear_bindings(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_exec(db, "delete from events", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kEvents);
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
BENCHMARK(BM_RawInsert)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StoreEvents)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SerialiseEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialiseBatch)->Unit(benchmark::kMicrosecond);
