// Authorisation end to end: single sign-on with the fake messenger app (a second process), the web
// road against the open platform's stand-in in the headless web view, and the browser road with the
// fake browser app.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "openplatform/OpenApi.h"
#include "openplatform/OpenPlatformAnalytics.h"
#include "platform/device/DeviceProfile.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Window.h"
#include "platform/urls/AppUrls.h"
#include "tests/openplatform/OpenPlatformE2E.h"

namespace openplatform {
namespace {

using e2e::kAppId;
using kuile::test::OpenPlatformPeer;
using platform::AppUrls;
using platform::MainQueue;
using namespace std::chrono_literals;

// Tally of the delegate calls heard so far. The flag stays empty until vornexDidNotLogin runs, so
// "never told" can be told apart from "told false".
struct Outcome {
  int logins = 0, notLogins = 0, noNetwork = 0;
  std::optional<bool> cancelled;
};

// The callbacks hold a reference to o, so it must outlive every call the session can still make.
// The fixture meets this by keeping its Outcome as a member: TearDown ends the session and drains
// the queue while the fixture is still alive.
std::shared_ptr<VornexSessionDelegate> recorder(Outcome& o) {
  auto d = std::make_shared<VornexSessionDelegate>();
  d->vornexDidLogin = [&o] { ++o.logins; };
  d->vornexDidNotLogin = [&o](bool c) {
    ++o.notLogins;
    o.cancelled = c;
  };
  d->vornexDidNotNetWork = [&o] { ++o.noNetwork; };
  return d;
}

class AuthE2E : public e2e::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    delegate = recorder(outcome);
    platform::Window::resetForTesting();
    platform::AlertView::resetForTesting();
    OpenApi::resetForTesting();
    ASSERT_TRUE(AppUrls::registerMainBundleSchemes());
  }
  // Called from the base TearDown once the session is gone and the queue is drained, so work still
  // in flight never sees the system version change under it.
  void resetGlobals() override {
    platform::Device::setOverridesForTesting({});
    OpenApi::resetForTesting();
  }

  // Replaces the whole set of overrides with one that names only the version. It has to be called
  // before authorize, since the version decides how the messenger is reached.
  void systemVersion(const char* v) {
    platform::DeviceOverrides o;
    o.systemVersion = v;
    platform::Device::setOverridesForTesting(o);
  }

  // Hands every URL opened in this app to the library, as the app's open-URL event does.
  void pumpInbox() {
    for (const auto& m : AppUrls::takeInbox(*platform::Bundle::main().identifier)) {
      if (auto u = platform::Url::parse(m.url)) VornexOAuth::HandleOpenURL(*u);
    }
  }
  // Hides the base version in order to pump the inbox before each look at done, so the predicate
  // already sees the effect of URLs that have arrived. Without the pump an answer from another
  // process would never reach the library and the wait would run to its limit.
  bool waitFor(const std::function<bool()>& done) {
    return MainQueue::runUntil(
        [&] {
          pumpInbox();
          return done();
        },
        20s);
  }
  // The other process registers its schemes in its own time. Waiting here first makes sure the
  // library finds the app when a later call looks for it.
  bool waitForScheme(const char* scheme) {
    return MainQueue::runUntil([&] { return AppUrls::appForScheme(scheme).has_value(); }, 20s);
  }

  Outcome outcome;
};

using OpenPlatformSsoE2E = AuthE2E;

TEST_F(OpenPlatformSsoE2E, MessengerAnswerLogsInAndAnUnsolicitedAnswerChangesNothing) {
  systemVersion("7.0");
  const pid_t messenger = home.startSecondApp({"opsso-serve", kAppId, "7776000", "20000", "3"}, "jy");
  ASSERT_TRUE(waitForScheme("mjyopensdkapiv2"));
  session = VornexOAuth::create(kAppId, delegate);
  ASSERT_TRUE(session->authorize({"get_user_info", "add_share"}, false));
  // Can be checked without a race: the fixture hands answers to the library only from pumpInbox,
  // which first runs inside the waitFor below.
  EXPECT_TRUE(OpenApi::isSignOnPending());
  // Ends on either result, so a refused login fails the checks below at once and does not use up
  // the time limit.
  ASSERT_TRUE(waitFor([&] { return outcome.logins + outcome.notLogins > 0; }));
  EXPECT_EQ(kuile::test::waitProcess(messenger), 0);
  EXPECT_EQ(outcome.logins, 1);
  EXPECT_EQ(session->accessToken(), "TOKEN-1");
  EXPECT_EQ(session->openId(), "OPENID-1");
  EXPECT_EQ(session->encryToken(), "SIG-1");
  EXPECT_EQ(session->passData(), (std::map<std::string, std::string>{{"extra", "x"}}));
  const auto days =
      std::chrono::duration<double>(*session->expirationDate() - std::chrono::system_clock::now()).count() / 86400.0;
  // The fake messenger was given 7776000 seconds, and 7776000 / 86400 = 90 days. The tolerance of
  // 0.01 day is 864 seconds, which leaves room for the time the test itself takes.
  EXPECT_NEAR(days, 90, 0.01);
  EXPECT_TRUE(session->isSessionValid());
  EXPECT_FALSE(OpenApi::isSignOnPending());
  // The general pasteboard type that carried the token is empty again.
  EXPECT_FALSE(platform::Pasteboard::generalPasteboard()->dataForPasteboardType("com.vornex.vornex" + kAppId));

  // A third app fills the well-known type and opens our answer URL: nothing is pending, so nothing changes.
  ASSERT_EQ(home.runSecondApp({"opsso-forge", kAppId}, nullptr, "evil"), 0);
  // The inbox is pumped before the predicate looks at it, so a forged answer lying there has gone
  // through HandleOpenURL by the time the wait ends.
  ASSERT_TRUE(waitFor([&] { return AppUrls::takeInbox(*platform::Bundle::main().identifier).empty(); }));
  // Runs whatever the forged answer may have queued. Without this a wrong login could arrive after
  // the checks and go unnoticed.
  MainQueue::runUntilIdle();
  EXPECT_EQ(session->accessToken(), "TOKEN-1");
  EXPECT_EQ(session->openId(), "OPENID-1");
  EXPECT_EQ(outcome.logins, 1);
  EXPECT_EQ(outcome.notLogins, 0);
}

// The older system version goes with a different messenger scheme from the 7.0 test, and the app
// answers with a cancellation in place of a token.
TEST_F(OpenPlatformSsoE2E, NamedPasteboardOnOlderSystemAndCancellation) {
  systemVersion("6.1");
  const pid_t messenger = home.startSecondApp({"opsso-serve", kAppId, "-", "20000", "2", "cancel"}, "jy");
  ASSERT_TRUE(waitForScheme("ruzopensdkssologin"));
  session = VornexOAuth::create(kAppId, delegate);
  ASSERT_TRUE(session->authorize({"get_user_info"}, false));
  ASSERT_TRUE(waitFor([&] { return outcome.logins + outcome.notLogins > 0; }));
  EXPECT_EQ(kuile::test::waitProcess(messenger), 0);
  EXPECT_EQ(outcome.notLogins, 1);
  // Compares an optional with true, so it also fails if the delegate was never told anything.
  EXPECT_EQ(outcome.cancelled, true);
  EXPECT_FALSE(session->accessToken());
}

using OpenPlatformWebAuthE2E = AuthE2E;

TEST_F(OpenPlatformWebAuthE2E, RedirectWithTokenInFragmentLogsIn) {
  peer.serve("/oauth2.0/m_authorize",
             kuile::test::HttpReply{302,
                                    {{"Location",
                                      "auth://vornex.example#access_token=WTOKEN&openid=WOPEN&expires_in="
                                      "7776000&encrytoken=E&state=test&page_type=1&more=m"}},
                                    ""});
  session = VornexOAuth::create(kAppId, delegate);
  ASSERT_TRUE(session->authorize({"get_user_info"}, false));
  // Counts noNetwork as well, because a page that fails to load is reported through that callback
  // and should end the wait too.
  ASSERT_TRUE(waitFor([&] { return outcome.logins + outcome.notLogins + outcome.noNetwork > 0; }));
  EXPECT_EQ(outcome.logins, 1);
  EXPECT_EQ(session->accessToken(), "WTOKEN");
  EXPECT_EQ(session->openId(), "WOPEN");
  EXPECT_EQ(session->encryToken(), "E");
  // Only the field the library does not know is passed on. The token, openid, lifetime and
  // encrytoken go into the session, while state and page_type are dropped.
  EXPECT_EQ(session->passData(), (std::map<std::string, std::string>{{"more", "m"}}));
  EXPECT_TRUE(session->isSessionValid());
  const auto calls = peer.calls("/oauth2.0/m_authorize");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].queryValue("client_id"), kAppId);
  EXPECT_EQ(calls[0].queryValue("redirect_uri"), "auth://vornex.example");
  EXPECT_EQ(calls[0].queryValue("response_type"), "token");
  EXPECT_EQ(calls[0].queryValue("scope"), "get_user_info");
  EXPECT_EQ(session->pendingLoginCount(), 0u);
  // The login is reported before the view has to be gone, so hiding is waited for and not checked
  // on the spot.
  ASSERT_TRUE(MainQueue::runUntil([&] { return !session->loginViewKit()->isShown(); }, 10s));
}

// The redirect has a token but no openid, so the login cannot finish yet. The library asks m_me
// with that token, takes the openid out of the callback( ... ) wrapper, and only then reports the
// login, once.
TEST_F(OpenPlatformWebAuthE2E, WithoutOpenIdTheLookupEndsTheLogin) {
  peer.serve(
      "/oauth2.0/m_authorize",
      kuile::test::HttpReply{302, {{"Location", "auth://vornex.example#access_token=WTOKEN&expires_in=3600"}}, ""});
  peer.serve("/oauth2.0/m_me", kuile::test::HttpReply::ok("callback( {\"openid\":\"MOPEN\"} );", "text/plain"));
  session = VornexOAuth::create(kAppId, delegate);
  ASSERT_TRUE(session->authorize({}, false));
  ASSERT_TRUE(waitFor([&] { return outcome.logins + outcome.notLogins + outcome.noNetwork > 0; }));
  EXPECT_EQ(outcome.logins, 1);
  EXPECT_EQ(session->openId(), "MOPEN");
  const auto me = peer.calls("/oauth2.0/m_me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].queryValue("access_token"), "WTOKEN");
  EXPECT_EQ(me[0].queryValue("format"), "json");
}

TEST_F(OpenPlatformWebAuthE2E, CancelUrlIsACancellation) {
  // The redirect goes to this app's own scheme with cancel as the host, which the web view must
  // take as the user's refusal and not as a page to load.
  peer.serve("/oauth2.0/m_authorize", kuile::test::HttpReply{302, {{"Location", "vornex" + kAppId + "://cancel"}}, ""});
  session = VornexOAuth::create(kAppId, delegate);
  ASSERT_TRUE(session->authorize({}, false));
  ASSERT_TRUE(waitFor([&] { return outcome.logins + outcome.notLogins + outcome.noNetwork > 0; }));
  EXPECT_EQ(outcome.notLogins, 1);
  EXPECT_EQ(outcome.cancelled, true);
  EXPECT_FALSE(session->accessToken());
}

TEST_F(OpenPlatformWebAuthE2E, BrowserRoadWithScrambledToken) {
  peer.serve("/oauth2.0/m_authorize", kuile::test::HttpReply{302, {{"Location", "auth://browser?fall_to_wv=1"}}, ""});
  const pid_t browser =
      home.startSecondApp({"opbrowser-serve", kAppId, VkpLoginViewKit::callbackHost(), "20000"}, "browser");
  ASSERT_TRUE(waitForScheme("dizarazeza"));
  session = VornexOAuth::create(kAppId, delegate);
  ASSERT_TRUE(session->authorize({"get_user_info"}, false));
  ASSERT_TRUE(waitFor([&] { return outcome.logins + outcome.notLogins + outcome.noNetwork > 0; }));
  EXPECT_EQ(kuile::test::waitProcess(browser), 0);
  EXPECT_EQ(outcome.logins, 1);
  EXPECT_EQ(session->accessToken(), "BTOKEN-1");
  EXPECT_EQ(session->openId(), "BOPEN-1");
  EXPECT_TRUE(session->isSessionValid());
  // The answered login must leave the table of waiting browser logins, or a second answer could
  // still find it.
  EXPECT_EQ(session->loginViewKit()->pendingBrowserLogins(), 0u);
}

// The status check is asked before the login page. A ret of 0 logs in without the page, whether it
// comes as a number or as a string; another value falls through to the page.
TEST_F(OpenPlatformWebAuthE2E, LoginStatusPreCheck) {
  struct Case {
    const char* reply;
    bool loggedInWithoutPage;
  };
  for (const auto& c : {Case{"_Callback({\"ret\":0});", true}, Case{"_Callback({\"ret\":\"0\"});", true},
                        Case{"_Callback({\"ret\":1});", false}}) {
    // Assigns in place, so the references held by the delegate stay good for the next case.
    outcome = {};
    peer.serve("/user/user_login_statis", kuile::test::HttpReply::ok(c.reply, "text/plain"));
    peer.serve("/oauth2.0/m_authorize", kuile::test::HttpReply::ok("<html>page</html>"));
    const auto pagesBefore = peer.callCount("/oauth2.0/m_authorize");
    session = VornexOAuth::create(kAppId, delegate);
    // The second argument is left out, where the other tests pass false; this form makes the
    // status check.
    ASSERT_TRUE(session->authorize(std::vector<std::string>{"get_user_info"}));
    if (c.loggedInWithoutPage) {
      ASSERT_TRUE(waitFor([&] { return outcome.logins > 0; })) << c.reply;
      EXPECT_EQ(peer.callCount("/oauth2.0/m_authorize"), pagesBefore);
    } else {
      ASSERT_TRUE(waitFor([&] { return peer.callCount("/oauth2.0/m_authorize") > pagesBefore; })) << c.reply;
      // The page served here is plain HTML without a redirect, so loading it cannot end in a
      // login.
      EXPECT_EQ(outcome.logins, 0);
    }
    const auto checks = peer.calls("/user/user_login_statis");
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.back().queryValue("oauth_consumer_key"), kAppId);
    // Ends the session and drains its work now, so that no late callback is counted in the next
    // case.
    session.reset();
    MainQueue::runUntilIdle();
  }
}

using OpenPlatformSpaceE2E = AuthE2E;

// Commands to the social-space app (a second process) and its answers through the closed table.
TEST_F(OpenPlatformSpaceE2E, CommandAnswersReachTheirSlots) {
  // One row for each road to the app: the level decides which schemes it registers and which
  // pasteboard flag the command URL must carry, and the command decides which delegate slot hears
  // the answer.
  struct Case {
    const char* level;
    const char* command;  // sent, and the command the app answers with
    const char* pasteboard;
    const char* expectedSlot;
  };
  for (const auto& c : {Case{"5", "AppInvitation", "generalpastboard=1", "appInvitation"},
                        Case{"3", "1", "generalpastboard=0", "sendStory"}}) {
    std::vector<std::string> heard;
    auto d = std::make_shared<VornexSessionDelegate>();
    d->appInvitationResponse = [&](const APIResponse& r) {
      heard.push_back("appInvitation:" + r.message.value_or(""));
    };
    d->sendStoryResponse = [&](const APIResponse& r) { heard.push_back("sendStory:" + r.message.value_or("")); };
    // Catches answers delivered to the general slot. The exact comparison of heard below then
    // fails if an answer goes there in addition to, or in place of, its own slot.
    d->responseDidReceived = [&](const APIResponse&, const std::string& m) { heard.push_back("any:" + m); };
    std::string out;
    // runSecondApp returns only when the app has ended, and the app waits for a command from this
    // thread, so it needs a thread of its own. It fills out, which may be read only after the
    // join.
    std::thread space([&] {
      home.runSecondApp({"opspace-serve", kAppId, "20000", c.level, c.command}, &out, "morvi");
    });
    ASSERT_TRUE(waitForScheme("mmorviopensdkapi"));
    // At level 5 the app also registers a second scheme. Sending before that one is there could
    // take the road of the lower level and fail the pasteboard check.
    if (std::string(c.level) == "5") {
      ASSERT_TRUE(waitForScheme("mmorviopensdkapiv2"));
    }
    session = VornexOAuth::create(kAppId, d);
    const bool sent = std::string(c.command) == "1"
                          ? OpenApi::shareWithMorviWithData({{"title", platform::PlistValue("t")}})
                          : OpenApi::sendCommandToMorvi(c.command, {{"title", platform::PlistValue("t")}});
    EXPECT_TRUE(sent) << c.command;
    EXPECT_TRUE(waitFor([&] { return !heard.empty(); })) << c.command;
    space.join();
    EXPECT_EQ(heard, std::vector<std::string>{std::string(c.expectedSlot) + ":space-answer"});
    EXPECT_NE(out.find("title=t\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("/") + c.command + "?" + c.pasteboard + "\n"), std::string::npos) << out;
    EXPECT_FALSE(platform::Pasteboard::generalPasteboard()->dataForPasteboardType("com.vornex.vornex" + kAppId));
    // The callbacks refer to heard, which goes away with this pass of the loop, so the session has
    // to end first.
    session.reset();
    // waitForScheme only asks whether some app holds the scheme. An entry left from this case
    // would satisfy the next one before its own process is ready.
    ASSERT_TRUE(AppUrls::unregisterApp("com.example.morvi"));
  }
}

TEST_F(OpenPlatformSpaceE2E, OpenMorviOpensTheAppOnThisAppsScheme) {
  session = VornexOAuth::create(kAppId, delegate);
  EXPECT_FALSE(OpenApi::openMorvi());  // not installed
  std::string out;
  std::thread space([&] { home.runSecondApp({"opspace-serve", kAppId, "20000", "3", "-"}, &out, "morvi"); });
  ASSERT_TRUE(waitForScheme("mmorviopensdk"));
  EXPECT_TRUE(OpenApi::openMorvi());
  space.join();
  // The opened URL carries this app's own scheme, vornex plus the app id, as its path.
  EXPECT_NE(out.find("url=mmorviopensdk://mvapp/vornex" + kAppId + "/\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace openplatform
