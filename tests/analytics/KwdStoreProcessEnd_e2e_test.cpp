// What the event store keeps when its process ends in the middle of a burst. A quit (the app's
// terminate, then the process ends at once) keeps every event handed over before it. A crash keeps
// the bursts committed before it and loses the one in progress whole, never a part of it, in a file
// that stays sound. Each ending runs in a child process of this test program on the same home.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/app/Application.h"
#include "tests/analytics/AnalyticsFixture.h"

namespace kuile::test {
namespace {

constexpr const char* kChildRole = "KUILE_STORE_CHILD_ROLE";
constexpr int kCommittedBurst = 50;
constexpr int kBurst = 300;
constexpr int kCrashAtRow = 100;  // of the burst in progress

std::shared_ptr<KwdCustomEvent> numbered(int i) {
  auto e = std::make_shared<KwdCustomEvent>();
  e->ts = static_cast<uint32_t>(1000 + i);
  e->eventID = "n" + std::to_string(i);
  return e;
}

class KwdStoreProcessEndE2E : public AnalyticsTest {
 protected:
  static int runChild(const std::string& role) {
    return runProcess({"/proc/self/exe", "--gtest_filter=KwdStoreChild.Runs"}, nullptr, {{kChildRole, role}});
  }
  // The event ids of the table's rows, in the order stored.
  static std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& row : storedEventRows(KwdStore::getInstance())) out.push_back(*row.find("ei")->asString());
    return out;
  }
  static std::vector<std::string> idsUpTo(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("n" + std::to_string(i));
    return out;
  }
};

TEST_F(KwdStoreProcessEndE2E, AQuitKeepsEveryEventHandedOverBeforeIt) {
  ASSERT_EQ(runChild("quit"), 0);
  EXPECT_EQ(ids(), idsUpTo(kBurst));
}

TEST_F(KwdStoreProcessEndE2E, ACrashMidBurstKeepsTheCommittedBurstsInASoundFile) {
  EXPECT_EQ(runChild("crash"), -1);
  // Opening the file rolls the burst in progress back.
  EXPECT_EQ(ids(), idsUpTo(kCommittedBurst));
  KwdStore& store = KwdStore::getInstance();
  {
    sqlite3* db = store.getDB();
    std::lock_guard guard(store.lock());
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "pragma integrity_check", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
    sqlite3_finalize(s);
  }
  // The store goes on from there.
  store.launch();
  store.storeEvent(numbered(kCommittedBurst), nullptr);
  drainStore();
  EXPECT_EQ(ids(), idsUpTo(kCommittedBurst + 1));
  EXPECT_EQ(store.storedEventCount(), static_cast<uint32_t>(kCommittedBurst + 1));
}

// Runs only as the child of the tests above.
TEST(KwdStoreChild, Runs) {
  const char* role = std::getenv(kChildRole);
  if (role == nullptr) GTEST_SKIP() << "runs as a child process only";
  KwdHelper::getInstance().setEnvForTesting(fixedEnv());
  KwdStore& store = KwdStore::getInstance();
  if (std::string(role) == "quit") {
    // The burst is still waiting on a busy store when the app is told to end: the store is let go
    // only once the end has begun, and the process ends as soon as the client's handler returns.
    std::promise<void> ending;
    std::thread busy;
    {
      QueueGate gate(*store.queue());
      for (int i = 0; i < kBurst; ++i) store.storeEvent(numbered(i), nullptr);
      busy = std::thread([&gate, ended = ending.get_future()] {
        ended.wait();
        gate.release();
      });
      ending.set_value();
      store.close();  // the client's handler of the app's end
      busy.join();
    }
    platform::exitProcess(::testing::Test::HasFailure() ? 1 : 0);
  }
  // "crash": a committed burst, then a burst that dies in the middle of its insert.
  for (int i = 0; i < kCommittedBurst; ++i) store.storeEvent(numbered(i), nullptr);
  store.queue()->sync([] {});
  ConnectionHooks hooks(store, [](int row) {
    if (row == kCrashAtRow) ::kill(::getpid(), SIGKILL);
  });
  {
    QueueGate gate(*store.queue());
    for (int i = kCommittedBurst; i < kCommittedBurst + kBurst; ++i) store.storeEvent(numbered(i), nullptr);
  }
  store.queue()->sync([] {});
  std::_Exit(2);  // not reached
}

}  // namespace
}  // namespace kuile::test
