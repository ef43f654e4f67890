#include <condition_variable>

#include "platform/log/SystemLog.h"
#include "tests/analytics/AnalyticsFixture.h"
#include "tests/peers/AnalyticsCollectorPeer.h"
#include "tests/peers/TcpPeer.h"
#include "tests/support/OwnerDrop.h"

namespace kuile::test {
namespace {

using platform::Json;

class KwdDispatcherE2E : public AnalyticsTest {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    KwdConfig::getInstance().setStatReportURL(collector_.reportUrl());
  }

  // Sends the texts and waits for the answer.
  std::optional<bool> sendAndWait(std::vector<std::string> texts) {
    std::mutex m;
    std::optional<bool> answer;
    KwdDispatcher::getInstance().send(std::move(texts), [&](bool ok) {
      std::lock_guard guard(m);
      answer = ok;
    });
    KwdDispatcher::getInstance().queue()->sync([] {});
    std::lock_guard guard(m);
    return answer;
  }

  static std::string eventOfSize(size_t n) {
    std::string e = R"({"k":")";
    e += std::string(n - e.size() - 2, 'x');
    return e + "\"}";
  }

  AnalyticsCollectorPeer collector_{KwdConfig::getInstance().rc4Key()};
};

TEST_F(KwdDispatcherE2E, CompressesFrom256BytesOn) {
  ASSERT_EQ(sendAndWait({eventOfSize(253)}), true);
  ASSERT_EQ(sendAndWait({eventOfSize(254)}), true);
  auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].decoded.batchText.size(), 255u);
  EXPECT_FALSE(uploads[0].decoded.compressed);
  EXPECT_EQ(uploads[1].decoded.batchText.size(), 256u);
  EXPECT_TRUE(uploads[1].decoded.compressed);
  EXPECT_EQ(uploads[1].decoded.lengthPrefix, 256u);
  for (const auto& u : uploads) {
    EXPECT_TRUE(u.decoded.problems.empty()) << u.decoded.problems.front();
    EXPECT_EQ(u.path, "/mstat/report");
  }
}

TEST_F(KwdDispatcherE2E, BatchIsOneJsonArray) {
  ASSERT_EQ(sendAndWait({R"({"a":1})"}), true);
  ASSERT_EQ(sendAndWait({R"({"a":1})", R"({"b":2})", R"({"c":3})"}), true);
  auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].decoded.batchText, R"([{"a":1}])");
  EXPECT_EQ(uploads[1].decoded.batchText, R"([{"a":1},{"b":2},{"c":3}])");
  EXPECT_EQ(collector_.events().size(), 4u);

  // An empty list sends nothing and answers nothing.
  EXPECT_EQ(sendAndWait({}), std::nullopt);
  EXPECT_EQ(collector_.uploads().size(), 2u);
}

TEST_F(KwdDispatcherE2E, AnswerFollowsTheStatus) {
  auto* holder = KwdDataConfigHolder::initSingleton(nullptr);
  const std::string cfg = R"({"cfg":{"1":{"c":{"rs":5},"v":1,"m":"d"}}})";
  HttpReply slow = HttpReply::withStatus(200);
  // Never answered within the test (cut short when the peer goes), so the time-out is the only end;
  // it comes last: the peer serves one connection at a time.
  slow.delay = std::chrono::minutes(10);
  collector_.script({HttpReply::withStatus(200), HttpReply::withStatus(500, "server says no"), HttpReply::dropped(),
                     collector_.configReply(cfg, "RC4"),
                     collector_.configReply(R"({"cfg":{"1":{"c":{"rs":6},"v":2,"m":"d"}}})", ""), slow});
  platform::SystemLogCapture log;
  EXPECT_EQ(sendAndWait({"{}"}), true);  // empty body
  EXPECT_EQ(KwdConfig::getInstance().reportStrategy(), 3);
  EXPECT_EQ(sendAndWait({"{}"}), false);
  EXPECT_NE(log.text().find("[ERROR]server says no"), std::string::npos);
  EXPECT_EQ(sendAndWait({"{}"}), false);  // no answer at all
  EXPECT_EQ(sendAndWait({"{}"}), true);   // "RC4" in capitals is deciphered
  EXPECT_EQ(KwdConfig::getInstance().reportStrategy(), 5);
  ASSERT_TRUE(holder->getConfig(1));
  EXPECT_EQ(holder->getConfig(1)->version, 1u);
  EXPECT_EQ(sendAndWait({"{}"}), true);  // a plain reply is read as it is
  EXPECT_EQ(KwdConfig::getInstance().reportStrategy(), 6);
  KwdConfig::getInstance().setUploadTimeoutSeconds(1);
  EXPECT_EQ(sendAndWait({"{}"}), false);  // past the time-out
  EXPECT_NE(log.text().find("Failed to send request for reason:"), std::string::npos);
}

// A batch handed to a dispatcher while its destructor waits for the posts already queued is
// refused: behind that wait it would run on the freed dispatcher. Nothing is posted, and its
// completion is not called (the store keeps such rows as on their way, as at the app's end).
TEST_F(KwdDispatcherE2E, ABatchHandedInWhileTheDispatcherIsDroppedIsRefused) {
  auto dispatcher = std::make_shared<KwdDispatcher>();
  auto queue = dispatcher->queue();
  auto* raw = dispatcher.get();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(handInWhileTheOwnerIsDropped(
                queue, [dispatcher = std::move(dispatcher)]() mutable { dispatcher.reset(); },
                [raw, answered] { raw->send({R"({"a":1})"}, [answered](bool) { *answered = true; }); }),
            "");
  EXPECT_FALSE(*answered);
  EXPECT_TRUE(collector_.uploads().empty());
}

TEST_F(KwdDispatcherE2E, OverlongSingleEventCountsAsDelivered) {
  auto big = std::make_shared<KwdCustomEvent>();
  big->eventID = std::string(5000, 'x');
  std::optional<bool> answer;
  KwdDispatcher::getInstance().sendEvent(big, [&](bool ok) { answer = ok; });
  EXPECT_EQ(answer, true);
  auto small = std::make_shared<KwdCustomEvent>();
  small->eventID = "ok";
  std::atomic<bool> done{false};
  KwdDispatcher::getInstance().sendEvent(small, [&](bool ok) { done = ok; });
  KwdDispatcher::getInstance().queue()->sync([] {});
  EXPECT_TRUE(done);
  auto events = collector_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].find("ei"), Json("ok"));
  EXPECT_EQ(*events[0].find("idx"), Json(3));  // each direct send advances the index
}

TEST(KwdSpeedString, SplitsEntriesIntoUrls) {
  EXPECT_EQ(KwdDispatcher::splitSpeedString("a,81;;b"), (std::vector<std::string>{"http://a:81", "http://b"}));
  EXPECT_EQ(KwdDispatcher::splitSpeedString(";"), std::vector<std::string>{});
  EXPECT_EQ(KwdDispatcher::splitSpeedString("h"), std::vector<std::string>{"http://h"});
}

class KwdSpeedTestE2E : public AnalyticsTest {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    // Long enough for a loaded machine to answer the quick names; the slow one never answers in time.
    KwdConfig::getInstance().setSpeedTestLookupSeconds(1.5);
    KwdConfig::getInstance().setSpeedTestConnectSeconds(5);
    platform::setHostResolverForTesting([gate = gate_](const std::string& host) -> std::optional<uint32_t> {
      if (host == "good.test") return 0x0100007f;
      if (host == "slow.test") {
        std::unique_lock lock(gate->mutex);
        gate->released.wait(lock, [&] { return gate->release; });
        return 0x0100007f;
      }
      return std::nullopt;
    });
  }
  void TearDown() override {
    {
      std::lock_guard guard(gate_->mutex);
      gate_->release = true;
      gate_->released.notify_all();
    }
    AnalyticsTest::TearDown();
  }

  // Held by the resolver too: the lookup thread it runs on is let go, not joined, and may still be
  // leaving the wait when the test has gone.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(KwdSpeedTestE2E, EachTargetInOrderWithItsOutcome) {
  TcpPeer listener;
  const std::string order = "good.test," + std::to_string(listener.port()) + ";;127.0.0.1," +
                            std::to_string(closedLoopbackPort()) + ";nowhere.invalid,80;slow.test,81";
  KwdDispatcher::getInstance().speedTest(order);
  auto sp = Json::tryParse(KwdConfig::getInstance().sp().value_or(""));
  ASSERT_TRUE(sp && sp->isArray());
  ASSERT_EQ(sp->asArray()->size(), 4u);
  const auto& ok = *sp->at(0);
  EXPECT_EQ(*ok.find("dm"), Json("good.test"));
  EXPECT_EQ(*ok.find("pt"), Json(static_cast<int>(listener.port())));
  EXPECT_EQ(*ok.find("st"), Json(0));
  EXPECT_EQ(*ok.find("rip"), Json("127.0.0.1"));
  EXPECT_TRUE(ok.find("ts") && ok.find("tm"));
  for (size_t i = 1; i < 4; ++i) {
    const auto& failed = *sp->at(i);
    EXPECT_EQ(*failed.find("st"), Json(-1)) << i;
    EXPECT_EQ(failed.find("rip"), nullptr) << i;
    EXPECT_EQ(failed.find("ts"), nullptr) << i;
    EXPECT_EQ(failed.find("tm"), nullptr) << i;
  }
  EXPECT_EQ(*sp->at(3)->find("dm"), Json("slow.test"));
  EXPECT_EQ(KwdConfig::getInstance().cn(), "WIFI");
  EXPECT_EQ(KwdConfig::getInstance().op(), "46000");
}

TEST_F(KwdSpeedTestE2E, EntryWithoutPortUsesEightyAndTheCapHolds) {
  KwdConfig::getInstance().setMaxSpeedTestTargets(2);
  KwdDispatcher::getInstance().speedTest("nowhere.invalid;a.invalid,1;b.invalid,2");
  auto sp = Json::tryParse(KwdConfig::getInstance().sp().value_or(""));
  ASSERT_TRUE(sp && sp->isArray());
  ASSERT_EQ(sp->asArray()->size(), 2u);
  EXPECT_EQ(*sp->at(0)->find("pt"), Json(80));
  EXPECT_EQ(*sp->at(1)->find("dm"), Json("a.invalid"));
}

}  // namespace
}  // namespace kuile::test
