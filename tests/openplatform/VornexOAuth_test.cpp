// The authorisation session's own rules: validity, the road's refusals, the web road's outcome by
// serial, incremental authorisation's update callbacks, logout and the signature.
#include "openplatform/VornexOAuth.h"

#include <gtest/gtest.h>

#include "openplatform/ConfigManager.h"
#include "openplatform/OpenApi.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Window.h"
#include "platform/web/HeadlessWebView.h"
#include "tests/support/TempHome.h"

namespace openplatform {
namespace {

using platform::MainQueue;
using namespace std::chrono_literals;

const std::string kAppId = std::string(platform::BundleInfo::kOpenPlatformAppId);

// Swallows page loads, so the view never answers by itself and the tests call the login kit
// callbacks with the result they want.
class QuietWebView : public platform::HeadlessWebView {
 public:
  using HeadlessWebView::HeadlessWebView;
  void loadRequest(const platform::UrlRequest&) override {}
};

// Runs a session on freshly reset platform state and records what its delegate hears, in order, as
// short strings in events.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::resetForTesting();
    platform::Window::resetForTesting();
    platform::AlertView::resetForTesting();
    // The factory has to be in place before an authorisation makes its web view, or a view that
    // really loads pages would be used.
    platform::WebView::setFactory([](platform::Rect f) { return std::make_shared<QuietWebView>(f); });
    OpenApi::resetForTesting();
    OpenPlatformSettings s;
    // The three hosts point at loopback so that calls made by the session do not go to the default
    // servers.
    s.connectCgiHost = s.reportHost = s.mobileApiHost = "http://127.0.0.1:9";
    OpenPlatformSettings::set(s);
    ConfigManager::resetForTesting();
    platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
    d->vornexDidLogin = [this] { events.push_back("login"); };
    // One callback carries two outcomes: true is recorded as "cancelled", false as "failed".
    d->vornexDidNotLogin = [this](bool c) { events.push_back(c ? "cancelled" : "failed"); };
    d->vornexDidNotNetWork = [this] { events.push_back("nonet"); };
    d->vornexDidUpdate = [this](VornexOAuth&) { events.push_back("updated"); };
    d->vornexFailedUpdate = [this](int r) { events.push_back("update-failed:" + std::to_string(r)); };
    session = VornexOAuth::create(kAppId, d);
  }
  // The session goes first, then the queue is drained while events still exists, because the
  // delegate's callbacks capture this fixture. The factory, the salt and the settings are
  // process-wide and would otherwise reach the next test.
  void TearDown() override {
    session.reset();
    MainQueue::runUntilIdle();
    platform::WebView::setFactory(nullptr);
    platform::Reachability::setOverrideForTesting(std::nullopt);
    platform::Bundle::resetForTesting();
    VornexOAuth::setEncryTokenSalt(std::nullopt);
    OpenApi::resetForTesting();
    ConfigManager::resetForTesting();
    OpenPlatformSettings::resetForTesting();
    MainQueue::resetForTesting();
  }
  // Dereferences the session's kit without a check, so call it after an authorisation has been
  // accepted.
  VkpLoginViewKit& kit() { return *session->loginViewKit(); }

  kuile::test::TempHome home;
  std::shared_ptr<VornexSessionDelegate> d = std::make_shared<VornexSessionDelegate>();
  std::shared_ptr<VornexOAuth> session;
  std::vector<std::string> events;
};

TEST_F(SessionTest, Validity) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::optional<std::string> token;
    std::optional<VornexOAuth::Date> expiry;
    bool valid;
  };
  // A valid session needs both a token and an expiry later than now. A missing expiry does not
  // count as unlimited; distantFuture() serves for that.
  const Case cases[] = {{"t", now + 1h, true},
                        {"t", now - 1s, false},
                        {"t", std::nullopt, false},
                        {std::nullopt, now + 1h, false},
                        {"t", VornexOAuth::distantFuture(), true}};
  for (const auto& c : cases) {
    session->setAccessToken(c.token);
    session->setExpirationDate(c.expiry);
    EXPECT_EQ(session->isSessionValid(), c.valid);
  }
  session->setAccessToken(std::string("t"));
  session->setExpirationDate(std::chrono::system_clock::now());  // equal to now is already over
  // The clock is read again inside the check, after the expiry was taken, so the expiry no longer
  // lies ahead of it.
  EXPECT_FALSE(session->isSessionValid());
  EXPECT_FALSE(session->isOpenIdValid());
}

TEST_F(SessionTest, WebRoadRefusals) {
  // No network: the session's delegate hears of it twice (once as the session, once as login delegate).
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::offline());
  EXPECT_FALSE(session->authorize({"a"}, true));
  EXPECT_EQ(events, (std::vector<std::string>{"nonet", "nonet"}));
  events.clear();
  // The app's reply scheme is missing: an alert and no callback.
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
  platform::BundleInfo info = platform::BundleInfo::defaults();
  info.urlTypes.clear();
  platform::Bundle::setMain(info);
  EXPECT_FALSE(session->authorize({"a"}, false));
  EXPECT_TRUE(events.empty());
  // The alerts were last reset in SetUp, so a size of one also means that the offline refusal
  // above showed none.
  ASSERT_EQ(platform::AlertView::shownAlerts().size(), 1u);
  EXPECT_EQ(platform::AlertView::shownAlerts()[0]->title(), "配置错误");
  EXPECT_EQ(platform::AlertView::shownAlerts()[0]->buttonTitles(), std::vector<std::string>{"我知道啦"});
}

// Two logins are left pending at once and answered in reverse order, so a session that sent each
// answer to the latest delegate would fail here.
TEST_F(SessionTest, EachWebAnswerReachesTheDelegateOfItsSerial) {
  std::vector<std::string> first, second;
  auto a = std::make_shared<VornexLoginDelegate>();
  a->vornexDidLogin = [&] { first.push_back("login"); };
  a->vornexDidNotLogin = [&](bool c) { first.push_back(c ? "cancelled" : "failed"); };
  auto b = std::make_shared<VornexLoginDelegate>();
  b->vornexDidNotLogin = [&](bool c) { second.push_back(c ? "cancelled" : "failed"); };
  b->vornexDidNotNetWork = [&] { second.push_back("nonet"); };

  ASSERT_TRUE(session->authorizeWithPermissions({"a"}, std::nullopt, a, false));
  // The serial is read before the next authorisation, after which the kit carries the new one.
  const std::string serialA = *kit().serial();
  ASSERT_TRUE(session->authorizeWithPermissions({"a"}, std::nullopt, b, false));
  const std::string serialB = *kit().serial();
  // Compared as numbers, since as text "10" would sort before "9".
  EXPECT_GT(std::stoi(serialB), std::stoi(serialA));
  EXPECT_EQ(session->pendingLoginCount(), 2u);

  platform::UrlError offline;
  offline.code = platform::UrlError::NotConnectedToInternet;
  session->loginViewKitDidFail(kit(), offline, serialB);
  EXPECT_EQ(second, std::vector<std::string>{"nonet"});
  EXPECT_EQ(platform::AlertView::shownAlerts().back()->title(), "网络错误");
  // An empty error stands for a cancelled login, unlike the offline error above.
  session->loginViewKitDidFail(kit(), std::nullopt, serialA);
  EXPECT_EQ(first, std::vector<std::string>{"cancelled"});
  session->loginViewKitDidFail(kit(), std::nullopt, serialA);  // told once, then gone
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(session->pendingLoginCount(), 0u);
}

TEST_F(SessionTest, ALookupThatCannotRunEndsTheLogin) {
  ASSERT_TRUE(session->authorize({"a"}, false));
  const std::string serial = *kit().serial();
  // The kit's answer has no open id and the copied expiry is over: no lookup can run.
  session->setAccessToken(std::string("t"));
  // The kit reports success, but the open id still has to be looked up before the login counts. As
  // that cannot start, the delegate hears "failed" at once and the pending entry is removed.
  session->loginViewKitDidSucceedLogin(kit(), serial);
  EXPECT_EQ(events, std::vector<std::string>{"failed"});
  EXPECT_EQ(session->pendingLoginCount(), 0u);
}

TEST_F(SessionTest, IncrementalAuthorisation) {
  EXPECT_FALSE(session->incrAuthWithPermissions({}));
  EXPECT_FALSE(session->incrAuthWithPermissions({"b"}));  // no token
  session->setAccessToken(std::string("t"));
  struct Case {
    std::optional<platform::UrlError> error;
    bool cancelled;
    std::string event;
  };
  platform::UrlError offline, other;
  offline.code = platform::UrlError::NotConnectedToInternet;
  other.code = -1001;
  // The update result code follows the error: none gives 2, not connected gives 3 and the other
  // error gives 1.
  for (const auto& [error, cancelled, event] :
       {Case{std::nullopt, true, "update-failed:2"}, Case{other, false, "update-failed:1"},
        Case{offline, false, "update-failed:3"}}) {
    events.clear();
    // A failure ends the attempt, so every round starts a new one and answers with that attempt's
    // serial.
    ASSERT_TRUE(session->incrAuthWithPermissions({"b"}));
    session->loginViewKitDidFail(kit(), error, kit().serial());
    EXPECT_EQ(events, std::vector<std::string>{event});
  }
  // The kit still holds the last request, which marks the call as incremental and carries the
  // present token.
  EXPECT_NE(kit().requestUrl().find("isadd=1"), std::string::npos);
  EXPECT_NE(kit().requestUrl().find("access_token=t"), std::string::npos);
  MainQueue::runUntilIdle();
}

TEST_F(SessionTest, LogoutTellsTheArgumentWhenTheDelegateCannotHear) {
  session->setAccessToken(std::string("t"));
  session->setOpenId(std::string("o"));
  auto other = std::make_shared<VornexSessionDelegate>();
  int told = 0;
  other->vornexDidLogout = [&] { ++told; };
  // The session's own delegate d has no vornexDidLogout set, so the argument is the one told;
  // token and open id are cleared as well.
  session->logout(other);
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(session->accessToken());
  EXPECT_FALSE(session->openId());
}

TEST_F(SessionTest, SignatureNeedsAllThreeValuesAndFollowsTheSalt) {
  EXPECT_FALSE(session->encryTokenSignature());
  session->setAccessToken(std::string("t"));
  session->setOpenId(std::string("o"));
  const auto sig = session->encryTokenSignature();
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 32u);
  EXPECT_EQ(sig->find_first_not_of("0123456789abcdef"), std::string::npos);
  VornexOAuth::setEncryTokenSalt(std::string("another salt for this server, 34c"));
  // Token and open id are unchanged, so the difference comes from the salt, which is static and
  // reset in TearDown.
  EXPECT_NE(session->encryTokenSignature(), sig);
  // encrytoken() is a value of its own and stays empty although a signature can be made.
  EXPECT_FALSE(session->encrytoken());
}

}  // namespace
}  // namespace openplatform
