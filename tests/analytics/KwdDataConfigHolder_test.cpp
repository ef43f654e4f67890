/*
 * Feeds server replies straight into the configuration holder and checks what they change:
 * settings, the enable flag, the stored record, error events and speed tests. In a reply, entry
 * "1" under "cfg" holds the SDK's settings and entry "2" the properties for the host app. An entry
 * takes effect only when its version is higher than the one held, so replies within a test carry
 * rising versions unless the order itself is being tested. Storing and speed tests run on queues,
 * which are drained before results are read.
 */
#include "platform/log/SystemLog.h"
#include "tests/analytics/AnalyticsFixture.h"
#include "tests/support/OwnerDrop.h"

namespace kuile::test {
namespace {

using platform::Json;

class KwdDataConfigHolderTest : public AnalyticsTest {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    // A test can leave this flag off, as the kill test does, so it is switched on before each one.
    KwdHelper::getInstance().setKwdEnableFlag(true);
    holder_ = KwdDataConfigHolder::initSingleton(nullptr);
  }

  // The content is pasted in as raw JSON, so a string value needs its own quotes and an object its
  // braces. It must be valid JSON, because the parse result is dereferenced directly. The version
  // is written with decimals, so 1 becomes 1.000000.
  static Json sdkReply(const std::string& content, double version, const std::string& key = "1") {
    return *Json::tryParse(R"({"cfg":{")" + key + R"(":{"c":)" + content + R"(,"v":)" + std::to_string(version) +
                           R"(,"m":"digest"}}})");
  }

  // The configuration record is written on the store's queue, so that queue is drained before
  // loading.
  std::vector<KwdDataConfig> storedConfigs() {
    drainStore();
    std::vector<KwdDataConfig> out;
    KwdStore::getInstance().loadConfig([&](KwdDataConfig c) { out.push_back(std::move(c)); });
    return out;
  }

  std::vector<std::string> storedContents() {
    drainStore();
    std::vector<KwdStoreEvent> rows;
    // Raises the load limit so that it cannot hide rows from the tests that count them.
    KwdConfig::getInstance().setMaxLoadEventCount(1000);
    KwdStore::getInstance().loadCachedEvents(rows);
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.content);
    return out;
  }

  KwdDataConfigHolder* holder_ = nullptr;
};

TEST_F(KwdDataConfigHolderTest, RepliesThatChangeNothing) {
  const auto& config = KwdConfig::getInstance();
  // In order: a reply that would be valid but for its "mid" member, "cfg" as text and as an array,
  // entries that are not objects, no "cfg" at all, a version given as text, and an entry without
  // "m". The strategy stays at its default of 3 each time.
  for (const char* reply :
       {R"({"mid":"x","cfg":{"1":{"c":{"rs":5},"v":1,"m":"d"}}})", R"({"cfg":"text"})", R"({"cfg":[1,2]})",
        R"({"cfg":{"1":"text","2":[1]}})", R"({"other":1})", R"({"cfg":{"1":{"c":{"rs":5},"v":"1","m":"d"}}})",
        R"({"cfg":{"1":{"c":{"rs":5},"v":1}}})"}) {
    holder_->updateOnlineConfig(*Json::tryParse(reply));
    EXPECT_EQ(config.reportStrategy(), 3) << reply;
    EXPECT_FALSE(holder_->getConfig(1)) << reply;
  }
  EXPECT_TRUE(storedConfigs().empty());
}

TEST_F(KwdDataConfigHolderTest, WrongMembersAreLoggedByName) {
  platform::SystemLogCapture log;
  // The content is valid JSON but a string where an object is needed; the log names the type it
  // met.
  holder_->updateOnlineConfig(sdkReply(R"("text")", 1));
  EXPECT_NE(log.text().find("Not NSDictionary for decoded config content:NSString"), std::string::npos);
  EXPECT_NE(log.text().find("[ERROR]Failed to decode config for"), std::string::npos);
}

TEST_F(KwdDataConfigHolderTest, StrategyTableAndVersionOrder) {
  auto& config = KwdConfig::getInstance();
  // The cases build on each other in one holder. The values 0, -2 and the text "2" leave the
  // default 3, version 4 then brings in 5, and the last two cases cannot replace it.
  struct Case {
    const char* content;
    double version;
    int32_t wantStrategy;
  } cases[] = {
      {R"({"rs":0})", 1, 3}, {R"({"rs":-2})", 2, 3}, {R"({"rs":"2"})", 3, 3},
      {R"({"rs":5})", 4, 5}, {R"({"rs":2})", 4, 5},  // same version: not applied
      {R"({"rs":2})", 3, 5},                         // lower version neither
  };
  for (const auto& c : cases) {
    holder_->updateOnlineConfig(sdkReply(c.content, c.version));
    EXPECT_EQ(config.reportStrategy(), c.wantStrategy) << c.content << " v" << c.version;
  }
  auto stored = storedConfigs();
  // However many versions came in, the store ends with a single record, the newest.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].version, 4u);
  EXPECT_EQ(stored[0].content, R"({"rs":5})");
  EXPECT_EQ(stored[0].md5, "digest");

  // A version of -1 reads as 4294967295: newer than anything, and never superseded.
  holder_->updateOnlineConfig(sdkReply(R"({"rs":6})", -1));
  EXPECT_EQ(config.reportStrategy(), 6);
  EXPECT_EQ(holder_->getConfig(1)->version, 4294967295u);
  holder_->updateOnlineConfig(sdkReply(R"({"rs":7})", 100));
  EXPECT_EQ(config.reportStrategy(), 6);
}

TEST_F(KwdDataConfigHolderTest, HibernateTable) {
  // Statistics go off when the named version is above 1.4.0. Parts compare as numbers: 1.10 is
  // above 1.4.0 because 10 is greater than 4, although as text it would sort lower. A shorter
  // version such as 2 works too.
  struct Case {
    const char* version;
    bool statEnabled;
  } cases[] = {{"1.4.1", false}, {"1.10", false}, {"1.4.0", true}, {"2", false}, {"1.3.9", true}};
  double v = 1;
  for (const auto& c : cases) {
    // An earlier case may have switched this off, so each case starts from on.
    KwdConfig::getInstance().setStatEnable(true);
    holder_->updateOnlineConfig(sdkReply(std::string(R"({"__HIBERNATE__":")") + c.version + "\"}", v++));
    EXPECT_EQ(KwdConfig::getInstance().statEnable(), c.statEnabled) << c.version;
  }
}

TEST_F(KwdDataConfigHolderTest, KillMatchesAnyOneMember) {
  auto& helper = KwdHelper::getInstance();
  holder_->updateOnlineConfig(sdkReply(R"({"__KWD_KILL__":{"sv":"0.0","md":"other","av":"9"}})", 1));
  EXPECT_TRUE(helper.KwdEnableFlag());
  // Only "av" matches now and the other two members are as wrong as before, so one match is
  // enough.
  holder_->updateOnlineConfig(sdkReply(R"({"__KWD_KILL__":{"sv":"0.0","md":"other","av":"2.1.0"}})", 2));
  EXPECT_FALSE(helper.KwdEnableFlag());
  // Switched back on so that the next reply has to be the one that turns it off.
  helper.setKwdEnableFlag(true);
  holder_->updateOnlineConfig(sdkReply(R"({"__KWD_KILL__":{"md":"iPhone"}})", 3));
  EXPECT_FALSE(helper.KwdEnableFlag());
}

TEST_F(KwdDataConfigHolderTest, AppPropertiesServeTheHostApp) {
  holder_->updateOnlineConfig(sdkReply(R"({"color":"red","n":3})", 1, "2"));
  EXPECT_EQ(KwdConfig::getInstance().getCustomProperty("color", "blue"), Json("red"));
  EXPECT_EQ(KwdConfig::getInstance().getCustomProperty("missing", "blue"), Json("blue"));
  Json::Object cfg;
  holder_->encode(cfg);
  // An entry that was never received is written as an empty object, and a received one gives only
  // its version, not its content.
  EXPECT_EQ(Json(cfg).dump(), R"({"1":{},"2":{"v":1}})");
}

TEST_F(KwdDataConfigHolderTest, UnreadableStoredContentBecomesAnErrorEvent) {
  // The first record is not JSON at all; the second is JSON but an array. Each leaves one error
  // event, and neither becomes the current configuration.
  holder_->setConfig({1, "not json", "m", 1});
  holder_->setConfig({1, "[1,2]", "m", 1});
  auto contents = storedContents();
  ASSERT_EQ(contents.size(), 2u);
  std::vector<std::string> errors;
  for (const auto& c : contents) errors.push_back(*Json::tryParse(c)->find("er")->asString());
  // Sorting makes the checks independent of load order: "Decode" comes before "Not".
  std::sort(errors.begin(), errors.end());
  // Only the start of the message is compared, since the rest is the parser's own text.
  EXPECT_EQ(errors[0].rfind("Decode response config JSON error :", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "Not NSDictionary for decoded response config object:NSArray");
  EXPECT_FALSE(holder_->getConfig(1));
}

TEST_F(KwdDataConfigHolderTest, StoredConfigurationIsAppliedAgainAtStart) {
  holder_->updateOnlineConfig(sdkReply(R"({"rs":5})", 3));
  // The record must be in the store before the holder is dropped, because the stored copy is all
  // that survives the two resets below.
  drainStore();
  KwdDataConfigHolder::resetForTesting();
  KwdConfig::resetForTesting();
  EXPECT_EQ(KwdConfig::getInstance().reportStrategy(), 3);
  bool ran = false;
  // The callback has run and the stored record has been applied by the time this returns. A second
  // call, checked at the end, hands back the same holder.
  auto* holder = KwdDataConfigHolder::initSingleton([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(KwdConfig::getInstance().reportStrategy(), 5);
  EXPECT_EQ(holder->getConfig(1)->version, 3u);
  EXPECT_EQ(KwdDataConfigHolder::initSingleton(nullptr), holder);
}

TEST_F(KwdDataConfigHolderTest, SpeedTestNeedsANetworkAndATarget) {
  platform::SystemLogCapture log;
  KwdConfig::getInstance().setDebugEnable(true);
  holder_->updateOnlineConfig(sdkReply(R"({"__KWD_TEST_SPEED__":""})", 1));
  EXPECT_NE(log.text().find("__KWD_TEST_SPEED_ is not found"), std::string::npos);

  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::offline());
  holder_->updateOnlineConfig(sdkReply(R"({"__KWD_TEST_SPEED__":"127.0.0.1,1"})", 2));
  // The order is handled on the holder's queue, so the log is complete only once that queue is
  // empty.
  holder_->queue()->sync([] {});
  EXPECT_NE(log.text().find("taSocket event since no active network."), std::string::npos);
  EXPECT_TRUE(storedContents().empty());

  // Refused by the setting: nothing runs even online.
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
  KwdConfig::getInstance().setServerSpeedTestEnabled(false);
  holder_->updateOnlineConfig(sdkReply(R"({"__KWD_TEST_SPEED__":"127.0.0.1,1"})", 3));
  holder_->queue()->sync([] {});
  EXPECT_TRUE(storedContents().empty());
}

// A speed test ordered from a holder while its destructor waits for the one already queued is
// refused: behind that wait it would run on the freed holder.
TEST_F(KwdDataConfigHolderTest, ASpeedTestOrderedWhileTheHolderIsDroppedIsRefused) {
  // Network and setting both allow the test, so a refusal can come only from the holder being
  // dropped.
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
  KwdConfig::getInstance().setServerSpeedTestEnabled(true);
  // A holder of its own, not the singleton, so the test decides when the destructor runs. The
  // queue is kept separately because it is still needed while the holder goes away.
  auto holder = std::make_shared<KwdDataConfigHolder>();
  auto queue = holder->queue();
  // The order goes through a raw pointer because a second shared pointer would keep the holder
  // alive and its destructor would not start.
  auto* raw = holder.get();
  EXPECT_EQ(handInWhileTheOwnerIsDropped(
                queue, [holder = std::move(holder)]() mutable { holder.reset(); },
                [raw] { raw->updateOnlineConfig(sdkReply(R"({"__KWD_TEST_SPEED__":"127.0.0.1,1"})", 1)); }),
            "");
  EXPECT_TRUE(storedContents().empty());
}

}  // namespace
}  // namespace kuile::test
