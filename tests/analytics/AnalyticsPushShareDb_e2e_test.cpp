#include <fstream>
#include <thread>

#include "platform/fs/AppFolders.h"
#include "tests/analytics/AnalyticsFixture.h"

namespace kuile::test {
namespace {

// Stands in for the push registration table until the push client lands: its own table in the
// same file, its own queue, a kept insert statement, every statement under the file's lock.
class PushTableStandIn {
 public:
  PushTableStandIn() : db_(platform::SharedDatabase::analysis()), queue_(platform::DispatchQueue::create("PushStore")) {
    id_ = db_->addClient({[](sqlite3* db) {
                            sqlite3_exec(db, "create table if not exists push_reg(token TEXT, ts INTEGER)", nullptr,
                                         nullptr, nullptr);
                          },
                          [this] {
                            sqlite3_finalize(insert_);
                            insert_ = nullptr;
                          }});
    std::lock_guard guard(db_->lock());
    db_->connection();
  }
  ~PushTableStandIn() {
    queue_.reset();
    db_->removeClient(id_);
  }

  void add(const std::string& token) {
    queue_->async([this, token] {
      std::lock_guard guard(db_->lock());
      sqlite3* db = db_->connection();
      if (db == nullptr) return;
      if (insert_ == nullptr) sqlite3_prepare_v2(db, "insert into push_reg values(?1, ?2)", -1, &insert_, nullptr);
      sqlite3_bind_text(insert_, 1, token.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert_, 2, 1);
      if (sqlite3_step(insert_) != SQLITE_DONE) ++failures;
      sqlite3_reset(insert_);
    });
  }
  void drain() { queue_->sync([] {}); }

  std::atomic<int> failures{0};

 private:
  std::shared_ptr<platform::SharedDatabase> db_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  platform::SharedDatabase::ClientId id_ = 0;
  sqlite3_stmt* insert_ = nullptr;
};

class AnalyticsPushShareDbE2E : public AnalyticsTest {
 protected:
  static int64_t count(const std::string& sql) {
    auto db = platform::SharedDatabase::analysis();
    std::lock_guard guard(db->lock());
    sqlite3_stmt* s = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db->connection(), sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return n;
  }
};

TEST_F(AnalyticsPushShareDbE2E, BothClientsWriteAtOnceAndComeBackAfterDamage) {
  auto& store = KwdStore::getInstance();
  PushTableStandIn push;
  KwdConfig::getInstance().setMaxStoreEventCount(100000);
  constexpr int kEach = 400;
  std::thread events([&] {
    for (int i = 0; i < kEach; ++i) {
      auto e = std::make_shared<KwdCustomEvent>();
      e->eventID = "e" + std::to_string(i);
      store.storeEvent(e, nullptr);
      if (i % 50 == 0) store.updateEvents({KwdStoreEvent{static_cast<uint32_t>(i / 2 + 1), "", 1, 0, 0},
                                           KwdStoreEvent{static_cast<uint32_t>(i / 2 + 2), "", 1, 0, 0}}, 1);
    }
  });
  for (int i = 0; i < kEach; ++i) push.add("token" + std::to_string(i));
  events.join();
  drainStore();
  push.drain();
  EXPECT_EQ(push.failures, 0);
  EXPECT_EQ(count("select count(*) from events"), kEach);
  EXPECT_EQ(count("select count(*) from push_reg"), kEach);
  EXPECT_EQ(store.storedEventCount(), static_cast<uint32_t>(kEach));

  // Damage the file under the open connection: keep the header (with a new change counter, so
  // the connection rereads) and overwrite everything after it.
  const auto path = platform::AppFolders::documents() / platform::SharedDatabase::kAnalysisFileName;
  {
    std::lock_guard guard(store.lock());
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(24);
    const char counter[4] = {0x7f, 0x11, 0x22, 0x33};
    f.write(counter, 4);
    f.seekp(100);
    const std::string junk(static_cast<size_t>(std::filesystem::file_size(path)) - 100, '\xAB');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const int rc = store.updateDatabase("update events set status=%d where status=%d", 1, 1);
  EXPECT_TRUE(platform::SharedDatabase::isDamage(rc)) << rc;
  auto aside = path;
  aside += ".damaged";
  EXPECT_TRUE(std::filesystem::exists(aside));

  // Every table of both clients is back, and both write again through fresh statements.
  EXPECT_EQ(count("select count(*) from events"), 0);
  EXPECT_EQ(count("select count(*) from push_reg"), 0);
  EXPECT_EQ(count("select count(*) from user"), 0);
  EXPECT_EQ(count("select count(*) from config"), 0);
  push.add("after");
  auto e = std::make_shared<KwdCustomEvent>();
  e->eventID = "after";
  store.storeEvent(e, nullptr);
  drainStore();
  push.drain();
  EXPECT_EQ(count("select count(*) from push_reg"), 1);
  EXPECT_EQ(count("select count(*) from events"), 1);
  EXPECT_EQ(push.failures, 0);
}

}  // namespace
}  // namespace kuile::test
