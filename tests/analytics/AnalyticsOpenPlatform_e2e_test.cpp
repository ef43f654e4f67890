#include "analytics/Kwd4YdzDataConfigHolder.h"
#include "analytics/Kwd4YdzDispatcher.h"
#include "analytics/KwdBuild.h"
#include "tests/analytics/AnalyticsFixture.h"
#include "tests/peers/AnalyticsCollectorPeer.h"

namespace kuile::test {
namespace {

using platform::Json;

// The open-platform build beside the full one in one process: each store uploads its own file's
// rows to its own address.
class AnalyticsOpenPlatformE2E : public AnalyticsTest {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    Kwd4YdzDispatcher::resetForTesting();
    KwdConfig::getInstance().setStatReportURL(collector_.reportUrl());
    Kwd4YdzConfig::getInstance().setStatReportURL(collector_.openPlatformUrl());
  }
  void TearDown() override {
    Kwd4YdzDispatcher::getInstance().setReplyHandler(nullptr);
    Kwd4YdzDispatcher::getInstance().queue()->sync([] {});
    if (ydz_) ydz_->queue()->sync([] {});
    ydz_.reset();
    Kwd4YdzDispatcher::resetForTesting();
    AnalyticsTest::TearDown();
  }

  static std::shared_ptr<KwdCustomEvent> event(const std::string& id) {
    auto e = std::make_shared<KwdCustomEvent>();
    e->eventID = id;
    return e;
  }

  AnalyticsCollectorPeer collector_{KwdConfig::getInstance().rc4Key()};
  std::shared_ptr<KwdStore> ydz_ = std::make_shared<KwdStore>(kKwd4YdzBuild);
};

TEST_F(AnalyticsOpenPlatformE2E, EachBuildUploadsItsOwnRowsToItsOwnPath) {
  for (int i = 0; i < 3; ++i) ydz_->storeEvent(event("requireApi"), nullptr);
  KwdStore::getInstance().storeEvent(event("full"), nullptr);
  ydz_->queue()->sync([] {});
  drainStore();

  ydz_->sendCachedEvents(-1);
  KwdStore::getInstance().sendCachedEvents(-1);
  ASSERT_TRUE(waitUntil([&] {
    return collector_.uploads().size() >= 2 && ydz_->storedEventCount() == 0 &&
           KwdStore::getInstance().storedEventCount() == 0;
  }));

  for (const auto& upload : collector_.uploads()) {
    EXPECT_TRUE(upload.decoded.problems.empty());
    const bool openPlatform = upload.path == "/jyconnectutil/sdk";
    ASSERT_TRUE(openPlatform || upload.path == "/mstat/report") << upload.path;
    const auto* events = upload.decoded.events.asArray();
    ASSERT_NE(events, nullptr);
    ASSERT_EQ(events->size(), openPlatform ? 3u : 1u);
    for (const auto& e : *events) EXPECT_EQ(*e.find("ei"), Json(openPlatform ? "requireApi" : "full"));
  }
}

TEST_F(AnalyticsOpenPlatformE2E, FailedUploadKeepsTheOpenPlatformRows) {
  collector_.script({HttpReply::withStatus(500)});
  ydz_->storeEvent(event("requireApi"), nullptr);
  ydz_->queue()->sync([] {});
  ydz_->sendCachedEvents(-1);
  ASSERT_TRUE(collector_.waitForUploads(1, std::chrono::seconds(20)));
  ASSERT_TRUE(waitUntil([&] {
    ydz_->queue()->sync([] {});
    std::lock_guard guard(ydz_->lock());
    sqlite3_stmt* s = nullptr;
    int sendCount = -1;
    if (sqlite3_prepare_v2(ydz_->getDB(), "select send_count from events where status=1", -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      sendCount = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    return sendCount == 1;
  }));
}

TEST_F(AnalyticsOpenPlatformE2E, HibernateReplyStopsOnlyTheOpenPlatformBuild) {
  auto holder = std::make_shared<Kwd4YdzDataConfigHolder>(ydz_);
  Kwd4YdzDispatcher::getInstance().setReplyHandler([holder](const Json& reply) { holder->updateOnlineConfig(reply); });
  // A "mid" member does not stop this build from reading the reply.
  collector_.script({collector_.configReply(R"({"mid":"m","cfg":{"1":{"c":{"__HIBERNATE__":"0.5.5","rs":5},"v":2,"m":"d"}}})")});
  ydz_->storeEvent(event("requireApi"), nullptr);
  ydz_->queue()->sync([] {});
  ydz_->sendCachedEvents(-1);
  ASSERT_TRUE(waitUntil([&] { return !Kwd4YdzConfig::getInstance().statEnable(); }));
  EXPECT_EQ(Kwd4YdzConfig::getInstance().reportStrategy(), 5);
  EXPECT_TRUE(KwdConfig::getInstance().statEnable());
  EXPECT_EQ(KwdConfig::getInstance().reportStrategy(), 3);

  // The full build keeps uploading; the open-platform build sends nothing more.
  collector_.script({HttpReply::withStatus(200)});
  KwdStore::getInstance().storeEvent(event("full"), nullptr);
  drainStore();
  KwdStore::getInstance().sendCachedEvents(-1);
  ydz_->storeEvent(event("requireApi"), nullptr);
  ydz_->queue()->sync([] {});
  ydz_->sendCachedEvents(-1);
  ASSERT_TRUE(collector_.waitForUploads(2, std::chrono::seconds(20)));
  ydz_->queue()->sync([] {});
  Kwd4YdzDispatcher::getInstance().queue()->sync([] {});
  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].path, "/mstat/report");

  // The record stays in this build's file and is applied again at the next start.
  Kwd4YdzConfig::resetForTesting();
  ydz_->queue()->sync([] {});
  Kwd4YdzDataConfigHolder again(ydz_);
  EXPECT_FALSE(Kwd4YdzConfig::getInstance().statEnable());
  ASSERT_TRUE(again.getConfig(1).has_value());
  EXPECT_EQ(again.getConfig(1)->version, 2u);
}

}  // namespace
}  // namespace kuile::test
