/*
 * Drives YrkPush through its static calls and checks id mapping, the decision whether to register
 * a device, payload parsing, local notifications and click reports. Whether a registration went
 * out is judged by the fake server's connection count, taken before the call and compared once the
 * client has no live connection left. That decision depends on shared state: the stored token, the
 * configuration set by startApp, the registration row and the reachability override. Tests
 * therefore put this state in place before calling registerDevice.
 */
#include <gtest/gtest.h>

#include "platform/app/AppResources.h"
#include "platform/device/BundleInfo.h"
#include "platform/ui/AlertView.h"
#include "push/YrkHelper.h"
#include "push/YrkPush.h"
#include "tests/push/PushFixture.h"

namespace kuile::test {
namespace {

using yrk::YrkPush;

// The same four bytes as raw input and as lowercase hex, the form in which registerDevice returns
// a token and the store keeps it.
const std::vector<uint8_t> kToken = {0xde, 0xad, 0xbe, 0xef};
constexpr const char* kTokenText = "deadbeef";

TEST(YrkPushMappingTest, GameAppIdsMapByRange) {
  struct Case {
    uint32_t game;
    std::optional<uint32_t> access;
  };
  // The values sit on range edges, where an off-by-one would show: 199999 maps to 2290199999 while
  // 200000 maps to nothing. The offset belongs to the range, so neighbouring ids can land far
  // apart: 100599999 gives 2290599999, but 100600000 gives 2294800000.
  const Case cases[] = {
      {0, std::nullopt},         {1, 2290000001u},           {199999, 2290199999u},       {200000, std::nullopt},
      {99000000, 2299000000u},   {99999999, 2299999999u},    {100200000, 2290200000u},    {100599999, 2290599999u},
      {100600000, 2294800000u},  {100999999, 2295199999u},   {101000000, 2290600000u},    {101399999, 2290999999u},
      {101400000, std::nullopt}, {900000000, 2291000000u},   {900099999, 2291099999u},    {1000000000, 2291100000u},
      {1000099999, 2291199999u}, {1101000000, 2291200000u},  {1104499999, 2294699999u},   {1150000000, 2294700000u},
      {1150099999, 2294799999u}, {1150100000, std::nullopt}, {4294967295u, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(YrkPush::mapGameAppId(c.game), c.access) << c.game;
}

class YrkPushTest : public PushTest {
 protected:
  // Writes the registration row as a registration `age` ago would have left it.
  static void storeModel(const std::string& account, int registered, std::chrono::seconds age) {
    auto db = platform::SharedDatabase::analysis();
    // Called for its effect, so that the table's owner exists before raw SQL addresses the table;
    // it comes before the lock is taken.
    yrk::YrkSqlite::getInstance();
    std::lock_guard guard(db->lock());
    sqlite3_stmt* s = nullptr;
    // With replace, a row with a conflicting unique key is overwritten instead of raising an
    // error, so one test can set up several situations in turn.
    sqlite3_prepare_v2(db->connection(), "replace into register_tag_model values(2, ?1, ?2, ?3)", -1, &s, nullptr);
    const std::string when = yrk::YrkHelper::timeToStr(std::chrono::system_clock::now() - age);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, and -1 makes it read up to the
    // terminating zero.
    sqlite3_bind_text(s, 1, account.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, registered);
    sqlite3_bind_text(s, 3, when.c_str(), -1, SQLITE_TRANSIENT);
    // A fatal assertion needs a void function, and its failure leaves this helper only, not the
    // test that called it.
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  // Registers the token and tells whether a register exchange reached the server.
  bool registers() {
    const std::size_t before = server_->connectionCount();
    // Non-fatal checks are used here because the function returns a value, which rules out ASSERT
    // macros.
    EXPECT_EQ(YrkPush::registerDevice(kToken), kTokenText);
    EXPECT_TRUE(runMainUntil([] { return yrk::YrkQrwoConnection::liveCount() == 0; }));
    // Waits for the queued table writes as well. Otherwise a late write from this registration
    // could replace the row that storeModel puts there next.
    drainTable();
    return server_->connectionCount() > before;
  }
};

// Before the start, or offline, the call returns the stored token, if there is one, and opens no
// connection. Started and online, it returns the new token whatever was stored.
TEST_F(YrkPushTest, StateDecidesWhatARegistrationCallDoes) {
  struct Case {
    const char* name;
    bool started;
    std::optional<std::string> stored;
    bool online;
    std::optional<std::string> returned;
    bool connects;
  };
  const Case cases[] = {
      {"not started, no token", false, std::nullopt, true, std::nullopt, false},
      {"not started, token stored", false, "00aa", true, "00aa", false},
      {"started, offline", true, "00aa", false, "00aa", false},
      {"started, online, same token", true, kTokenText, true, kTokenText, true},
      {"started, online, other token stored", true, "00aa", true, kTokenText, true},
      {"started, online, no token stored", true, std::nullopt, true, kTokenText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetPush();
    pointAt(server_->port(), 20);
    yrk::YrkSqlite::getInstance().deleteDB();  // no registration row from the case before
    // Deleting first makes an absent `stored` mean an empty store, not a token left by the
    // previous case.
    yrk::YrkStore::getInstance().delToken();
    if (c.stored) yrk::YrkStore::getInstance().saveToken(c.stored);
    if (c.started) YrkPush::startApp(7, "key");
    platform::Reachability::setOverrideForTesting(c.online ? platform::ReachabilityOverride::online()
                                                           : platform::ReachabilityOverride::offline());
    const std::size_t before = server_->connectionCount();
    EXPECT_EQ(YrkPush::registerDevice(kToken), c.returned);
    // Waiting until no connection is live also covers the cases that open none: the condition then
    // holds at once.
    ASSERT_TRUE(runMainUntil([] { return yrk::YrkQrwoConnection::liveCount() == 0; }));
    EXPECT_EQ(server_->connectionCount() > before, c.connects);
    platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
  }
}

TEST_F(YrkPushTest, RegistersAgainOnlyWhenTheRuleSaysSo) {
  YrkPush::startApp(7, "key");
  // Storing the very token that will be registered rules out a changed token as the cause of what
  // follows.
  yrk::YrkStore::getInstance().saveToken(kTokenText);
  EXPECT_TRUE(registers()) << "no model yet";
  // The limit is 15 hours. A row's age only grows between writing and checking, so exactly 15
  // hours already counts as expired, while 14:59 leaves a minute for the test to run.
  storeModel("", 1, std::chrono::hours(14) + std::chrono::minutes(59));
  EXPECT_FALSE(registers());
  storeModel("", 1, std::chrono::hours(15));
  EXPECT_TRUE(registers());
  // An age of zero keeps the time rule out of play, so the flag alone triggers the registration.
  storeModel("", 0, std::chrono::seconds(0));
  EXPECT_TRUE(registers()) << "flag 0";
  // No configured account: a model's account alone causes nothing; a configured other account does.
  storeModel("someone", 1, std::chrono::seconds(0));
  EXPECT_FALSE(registers());
  // The row still names "someone", so the configured "me" differs and forces a registration. That
  // registration rewrites the row with "me", which is why the repeated call below stays quiet.
  YrkPush::setAccount("me");
  EXPECT_TRUE(registers());
  EXPECT_EQ(yrk::YrkSqlite::getInstance().loadRegisterModel()->Account, "me");
  EXPECT_FALSE(registers());
  // A changed access id since the last call.
  platform::SystemLogCapture logs;
  // The row is now recent, flagged and of the right account, leaving the id's change from 7 to 8
  // as the trigger.
  YrkPush::startApp(8, "key");
  EXPECT_TRUE(registers());
  EXPECT_NE(logs.text().find("startChanged"), std::string::npos);
  EXPECT_EQ(yrk::YrkConfig::loadValueByKey("LastAccessID"), "8");
}

TEST_F(YrkPushTest, StartingFromAGameAppId) {
  platform::SystemLogCapture logs;
  // A game id outside the mapped ranges must leave the configuration unstarted, not merely return
  // false.
  EXPECT_FALSE(YrkPush::startAppForZVDK(200000, "k"));
  EXPECT_NE(logs.text().find("[yrkpush error]appId is not valid"), std::string::npos);
  EXPECT_FALSE(yrk::YrkConfig::getInstance().isStarted());
  EXPECT_TRUE(YrkPush::startAppForZVDK(199999, "k"));
  EXPECT_EQ(YrkPush::getAccessID(), 2290199999u);
  EXPECT_TRUE(yrk::YrkConfig::getInstance().isStarted());
}

TEST_F(YrkPushTest, BroadcastIdOfAPayload) {
  platform::SystemLogCapture logs;
  EXPECT_EQ(YrkPush::getBid(std::nullopt), platform::Json("0"));
  // One capture spans the whole test, so its text accumulates; the two failures are told apart by
  // their messages, one for a missing "yrk" object and one for a missing "bid" inside it.
  EXPECT_EQ(YrkPush::getBid(platform::Json::tryParse(R"({"a":1})")), platform::Json("0"));
  EXPECT_NE(logs.text().find("msgid is not found!"), std::string::npos);
  EXPECT_EQ(YrkPush::getBid(platform::Json::tryParse(R"({"yrk":{"ts":1}})")), platform::Json("0"));
  EXPECT_NE(logs.text().find("bid is not found!"), std::string::npos);
  EXPECT_EQ(YrkPush::getBid(platform::Json::tryParse(R"({"yrk":{"bid":"42"}})")), platform::Json("42"));
}

TEST_F(YrkPushTest, KeychainItemsOfTheStore) {
  auto& store = yrk::YrkStore::getInstance();
  store.saveToken("");
  EXPECT_EQ(store.getLocalToken(), std::nullopt);
  store.saveToken("ab");
  EXPECT_EQ(store.getLocalToken(), "ab");
  store.delToken();
  EXPECT_EQ(store.getLocalToken(), std::nullopt);
  EXPECT_FALSE(store.ifDeviceTokenRegistered());
  // The flag is independent of the token: it can be set although the token has just been deleted.
  store.saveDeviceTokenRegistered();
  EXPECT_TRUE(store.ifDeviceTokenRegistered());
  EXPECT_EQ(store.getDeviceTokenRetryNum(), 0);
  store.saveDeviceTokenRetryNum(3);
  EXPECT_EQ(store.getDeviceTokenRetryNum(), 3);
}

}  // namespace
}  // namespace kuile::test

namespace kuile::test {
namespace {

// Scheduled notifications, alerts, resources and application state are shared by the process, so
// they are reset on both sides of a test. The base fixture is set up first and torn down last.
class YrkPushNotificationTest : public PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    platform::LocalNotifications::resetForTesting();
    platform::AlertView::resetForTesting();
    platform::AppResources::resetForTesting();
    platform::Application::resetForTesting();
  }
  void TearDown() override {
    platform::LocalNotifications::resetForTesting();
    platform::AlertView::resetForTesting();
    platform::AppResources::resetForTesting();
    platform::Application::resetForTesting();
    PushTest::TearDown();
  }
};

TEST_F(YrkPushNotificationTest, SchedulesListsAndCancelsLocalNotifications) {
  // Only "Open" has a translation; "View" has no entry and must come through unchanged.
  platform::AppResources::setStringTable("Localizable", {{"Open", "打开"}});
  const auto when = std::chrono::system_clock::now() + std::chrono::hours(1);
  // A badge of -1 leaves the notification without a badge number, whereas 3 is passed on as given.
  YrkPush::localNotification(when, "body one", -1, "Open", {{"k", "a"}});
  YrkPush::localNotification(when, "body two", 3, "View", {{"k", "b"}});
  auto list = platform::LocalNotifications::scheduled();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].alertAction, "打开");
  EXPECT_EQ(list[0].applicationIconBadgeNumber, std::nullopt);
  EXPECT_EQ(list[0].soundName, platform::kDefaultNotificationSound);
  EXPECT_TRUE(list[0].timeZone);
  EXPECT_EQ(list[1].alertAction, "View");
  EXPECT_EQ(list[1].applicationIconBadgeNumber, 3);
  // Both notifications carry the key "k", so the value has to match too for the right one to go.
  YrkPush::delLocalNotification("k", "a");
  list = platform::LocalNotifications::scheduled();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].alertBody, "body two");
  YrkPush::clearLocalNotifications();
  EXPECT_TRUE(platform::LocalNotifications::scheduled().empty());
}

TEST_F(YrkPushNotificationTest, AlertsAtTheFrontOnlyWhenActiveAndMatching) {
  platform::LocalNotification n;
  n.alertBody = "hello";
  n.userInfo = {{"k", "v"}};
  // Body, key and value would all match here, so inactivity alone suppresses the alert. The next
  // two calls each break one other condition, and a single check afterwards covers all three.
  YrkPush::localNotificationAtFrontEnd(n, "k", "v");  // not active
  platform::Application::shared().becomeActive();
  YrkPush::localNotificationAtFrontEnd(std::nullopt, "k", "v");
  YrkPush::localNotificationAtFrontEnd(n, "k", "other");
  EXPECT_TRUE(platform::AlertView::shownAlerts().empty());
  YrkPush::localNotificationAtFrontEnd(n, "k", "v");
  const auto shown = platform::AlertView::shownAlerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]->message(), "hello");
  EXPECT_EQ(shown[0]->title(), platform::Bundle::main().displayName);
  EXPECT_EQ(shown[0]->buttonTitles(), std::vector<std::string>{"关闭"});
}

TEST_F(YrkPushNotificationTest, ClickReportsCarryTheAppState) {
  YrkPush::startApp(7, "key");
  yrk::YrkStore::getInstance().saveToken("00aa");
  platform::Application::shared().becomeActive();
  int done = 0;
  YrkPush::handleReceiveNotification(
      platform::Json::tryParse(R"({"yrk":{"bid":5,"ts":6}})"), [&] { ++done; }, nullptr, nullptr);
  // Waiting for the first report before sending the second fixes their order on the server, which
  // the comparison below relies on.
  ASSERT_TRUE(runMainUntil([&] { return done == 1; }));
  // At launch the payload arrives nested under the launch options key instead of at the top level.
  YrkPush::handleLaunching(
      platform::Json::tryParse(R"({"UIApplicationLaunchOptionsRemoteNotificationKey":{"yrk":{"bid":9}}})"),
      [&] { ++done; });
  ASSERT_TRUE(runMainUntil([&] { return done == 2; }));
  std::vector<int64_t> types;
  for (const auto& f : server_->frames()) {
    // The server records other exchanges too; only frames with command 16 are examined.
    if (f.command != 16) continue;
    const auto& report = KzoNode::find(*f.fields, 1)->children.at(0).children;
    const KzoNode* type = KzoNode::find(report, 4);
    // A report without field 4 is recorded as 0, so the comparison fails with a readable list
    // instead of a null dereference.
    types.push_back(type ? type->integer : 0);
  }
  EXPECT_EQ(types, (std::vector<int64_t>{2, 1}));  // active: received; launching: clicked
  // Opened only now, so the message found must come from the last call and not from the two
  // reports above.
  platform::SystemLogCapture logs;
  YrkPush::handleReceiveNotification(platform::Json::tryParse(R"({"aps":{}})"));
  EXPECT_NE(logs.text().find("msgid is not found!"), std::string::npos);
}

}  // namespace
}  // namespace kuile::test
