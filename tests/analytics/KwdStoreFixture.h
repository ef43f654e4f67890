#pragma once
// The event store's fixture: the analytics fixture with the full build's store, reads of its rows
// through its own connection or another, and a scheduler whose upload a test fakes.

#include <mutex>
#include <string>
#include <vector>

#include "analytics/KwdScheduler.h"
#include "tests/analytics/AnalyticsFixture.h"

namespace kuile::test {

using Rows = std::vector<std::vector<std::string>>;

class KwdStoreTest : public AnalyticsTest {
 protected:
  KwdStore& store() { return KwdStore::getInstance(); }
  // The send loop over the full store, uploading through `upload_` (set by fakeSender).
  KwdScheduler scheduler() { return KwdScheduler(kKwdFullBuild, KwdStore::shared(), upload_); }
  KwdScheduler::Upload upload_;

  Rows query(const std::string& sql) {
    Rows rows;
    // The connection is taken (and opened, if it must be) as the store's own callers do, before its
    // lock: opening it takes other locks first.
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();
    std::lock_guard guard(kept.lock());
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const auto* t = sqlite3_column_text(s, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return rows;
  }

  // Every row `sql` gives on `db` (another connection of the file), each column as text.
  static Rows rowsOf(sqlite3* db, const char* sql) {
    Rows rows;
    sqlite3_exec(
        db, sql,
        [](void* out, int columns, char** texts, char**) {
          std::vector<std::string> row;
          for (int i = 0; i < columns; ++i) row.emplace_back(texts[i] ? texts[i] : "NULL");
          static_cast<Rows*>(out)->push_back(std::move(row));
          return 0;
        },
        &rows, nullptr);
    return rows;
  }

  // Runs `sql` on the store's own connection, under its lock.
  void execOnStore(const std::string& sql) {
    KwdStore& kept = store();
    sqlite3* db = kept.getDB();  // taken before the lock, as the store's callers do
    std::lock_guard guard(kept.lock());
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  std::shared_ptr<KwdCustomEvent> event(uint32_t ts, std::string id = "e") {
    auto e = std::make_shared<KwdCustomEvent>();
    e->ts = ts;
    e->eventID = std::move(id);
    return e;
  }

  void storeAll(std::initializer_list<uint32_t> stamps) {
    for (auto ts : stamps) store().storeEvent(event(ts), nullptr);
    drainStore();
  }

  // A sender that records batch sizes and answers `answer` at once.
  void fakeSender(bool answer) {
    upload_ = ([this, answer](std::vector<std::string> texts, std::function<void(bool)> done) {
      {
        std::lock_guard guard(mutex_);
        batches_.push_back(texts.size());
      }
      done(answer);
    });
  }
  std::vector<size_t> batches() {
    std::lock_guard guard(mutex_);
    return batches_;
  }

  std::mutex mutex_;
  std::vector<size_t> batches_;
};

}  // namespace kuile::test
