// The event store's file found damaged, on the road from the store to the collector: whoever finds
// the damage (the push table beside the store, or the store's own burst or batch) sets the file
// aside, and every event reported after it is uploaded, once, the store's limit reached in the old
// file taking none of them.

#include "push/YrkSqlite.h"
#include "tests/analytics/AnalyticsFixture.h"
#include "tests/peers/AnalyticsCollectorPeer.h"
#include "tests/support/DamagedDatabase.h"

namespace kuile::test {
namespace {

struct Finder {
  const char* name;
  std::function<void()> findsTheDamage;  // the first work on the damaged file
};
void PrintTo(const Finder& p, std::ostream* out) { *out << p.name; }

class KwdStoreDamagedE2E : public AnalyticsTest, public ::testing::WithParamInterface<Finder> {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    yrk::YrkSqlite::resetForTesting();
    KwdConfig::getInstance().setStatReportURL(collector_.reportUrl());
    KwdConfig::getInstance().setAppkey("APPKEY");
  }
  void TearDown() override {
    yrk::YrkSqlite::resetForTesting();
    AnalyticsTest::TearDown();
  }

  static void storeEvents(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      auto e = std::make_shared<KwdCustomEvent>();
      e->eventID = id;
      KwdStore::getInstance().storeEvent(e, nullptr);
    }
    drainStore();
  }

  // The stored events' send, to its end: the batch taken, uploaded, and its rows deleted.
  static void sendStoredEvents() {
    KwdScheduler::full().sendCachedEvents(-1);
    drainStore();
    KwdDispatcher::getInstance().queue()->sync([] {});
    drainStore();
  }

  AnalyticsCollectorPeer collector_{KwdConfig::getInstance().rc4Key()};
};

TEST_P(KwdStoreDamagedE2E, EveryEventReportedAfterTheDamageIsUploadedOnce) {
  KwdConfig::getInstance().setMaxStoreEventCount(5);
  (void)yrk::YrkSqlite::getInstance();  // the push table's client of the file
  storeEvents({"b0", "b1", "b2", "b3", "b4"});
  ASSERT_EQ(KwdStore::getInstance().storedEventCount(), 5u);
  {
    KwdStore& store = KwdStore::getInstance();
    (void)store.getDB();
    std::lock_guard guard(store.lock());
    ASSERT_TRUE(damageDatabaseFile(store.databasePath()));
  }
  GetParam().findsTheDamage();
  drainStore();

  storeEvents({"a0", "a1", "a2"});
  auto aside = KwdStore::getInstance().databasePath();
  aside += ".damaged";
  EXPECT_TRUE(std::filesystem::exists(aside)) << "the damaged file was not set aside";
  EXPECT_EQ(KwdStore::getInstance().storedEventCount(), 3u);
  sendStoredEvents();
  std::vector<std::string> uploaded;
  for (const auto& e : collector_.events()) uploaded.push_back(*e.find("ei")->asString());
  EXPECT_EQ(uploaded, (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(KwdStore::getInstance().storedEventCount(), 0u);
  EXPECT_TRUE(storedEventRows(KwdStore::getInstance()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Finders, KwdStoreDamagedE2E,
    ::testing::Values(Finder{"ThePushTable",
                             [] {
                               const int rc = yrk::YrkSqlite::getInstance().updateDatabase(
                                   "update register_tag_model set is_registered = 1 where type = 2");
                               EXPECT_TRUE(platform::SharedDatabase::isDamage(rc)) << rc;
                             }},
                      Finder{"TheStoresBurst", [] {}},
                      Finder{"TheStoresBatch", [] { KwdScheduler::full().sendCachedEvents(-1); }}),
    [](const ::testing::TestParamInfo<Finder>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuile::test
