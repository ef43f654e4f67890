// The login plugin in the app against the test login server on loopback: the page's calls go
// through the library to the server and the answers come back on the page's callbacks.

#include "app/plugins/AuthManager.h"

#include <set>

#include "login/sdk/SorvShareKey.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/app/Application.h"
#include "platform/log/SystemLog.h"
#include "tests/app/plugins/AuthManagerFixture.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/peers/login_server/SignInScript.h"
#include "tests/support/image/TestPng.h"

namespace {
using kuile::test::LoginServerPeer;
using kuile::test::LoginTestAccount;
using platform::Json;

constexpr uint32_t kUin = 20002;
const std::string kAccount = std::to_string(kUin);
const std::string kPassword = "Secret-pw-42";
const std::string kCode = "4821";

class AuthManagerE2E : public kuile::test::AuthManagerFixture {
 protected:
  void SetUp() override {
    AuthManagerFixture::SetUp();
    auto account = LoginTestAccount::withPassword(kUin, kPassword);
    account.pictureCode = kCode;
    server.addAccount(account);
    settings.loginServer = "127.0.0.1:" + std::to_string(server.port());
    settings.loginAppId = "2000000001";
  }
  void start(bool pictureFirst) {
    kuile::test::installSignInScript(server, {2000000001u, "lskey-text", pictureFirst, false});
    launch();
    ASSERT_TRUE(plugin());
    engine()->clearRecords();
  }
  // The page's answers to one callback id.
  std::vector<kuile::test::PageAnswer> answersTo(const std::string& id) {
    std::vector<kuile::test::PageAnswer> out;
    for (auto& a : answers())
      if (a.callbackId == id) out.push_back(a);
    return out;
  }
  // Lets the library's queued work and the server's replies land, then runs the main queue dry.
  void drain() {
    ASSERT_TRUE(plugin()->loginHelper()->runQueue()->sync([] {}) == platform::SyncResult::Ok);
    platform::MainQueue::runUntilIdle();
  }

  LoginServerPeer server;
};

TEST_F(AuthManagerE2E, ANewLoginEndsOneWaitingForAPictureAndTheSuccessGoesToItsCallback) {
  start(true);
  call("Auth1", "login", {Json(kAccount), Json(kPassword)});
  ASSERT_TRUE(waitForAnswers(1));
  EXPECT_EQ(answersTo("Auth1").at(0).member("status"), "-3");
  EXPECT_TRUE(answersTo("Auth1").at(0).keepCallback);

  // A second login while the first waits: the first ends, and its callback hears so, once.
  call("Auth2", "login", {Json(kAccount), Json(kPassword)});
  ASSERT_TRUE(waitForAnswers(3));
  ASSERT_EQ(answersTo("Auth1").size(), 2u);
  EXPECT_EQ(answersTo("Auth1")[1].status, "ERROR");
  EXPECT_FALSE(answersTo("Auth1")[1].keepCallback);
  EXPECT_EQ(answersTo("Auth1")[1].member("status"), AuthManager::kStatusSuperseded);
  EXPECT_EQ(answersTo("Auth1")[1].member("info"), "登录已被新的登录取代。");
  EXPECT_EQ(answersTo("Auth2").at(0).member("status"), "-3");

  call("Auth3", "getCode");
  ASSERT_TRUE(waitForAnswers(4));
  const auto image = answersTo("Auth3").at(0).member("image");
  ASSERT_TRUE(image);
  const auto bytes = kuile::test::testBase64Decode(*image);
  ASSERT_TRUE(bytes);
  // The server's picture has transparent corners: it comes back as PNG, pixel for pixel.
  EXPECT_EQ(kuile::test::testPngDecode(*bytes), kuile::test::testCodePicture(kCode));

  call("Auth4", "checkCode", {Json(kAccount), Json("0000")});
  ASSERT_TRUE(waitForAnswers(5));
  EXPECT_EQ(answersTo("Auth4").at(0).status, "ERROR");
  EXPECT_EQ(answersTo("Auth4").at(0).member("status"), "-5");

  call("Auth5", "getCode");
  ASSERT_TRUE(waitForAnswers(6));
  call("Auth6", "checkCode", {Json(kAccount), Json(kCode)});
  ASSERT_TRUE(waitForAnswers(9));
  drain();
  const auto success = answersTo("Auth2");
  ASSERT_EQ(success.size(), 2u);
  EXPECT_EQ(success[1].status, "OK");
  EXPECT_EQ(success[1].member("status"), "0");
  EXPECT_EQ(success[1].member("lskey"), "lskey-text");
  EXPECT_EQ(success[1].member("luin"), "o" + kAccount);
  // The success goes to the login's callback; the checkCode: calls are closed with no result.
  for (const char* id : {"Auth4", "Auth6"}) {
    const auto got = answersTo(id);
    ASSERT_FALSE(got.empty()) << id;
    EXPECT_EQ(got.back().status, "NO_RESULT") << id;
    EXPECT_FALSE(got.back().keepCallback) << id;
  }
  EXPECT_EQ(answersTo("Auth6").size(), 1u);
  EXPECT_EQ(answers().size(), 9u);

  // What the server read: two password logins, refresh, wrong answer, refresh, right answer.
  std::vector<uint16_t> subs;
  for (const auto& r : server.requests()) subs.push_back(r.subCommand);
  EXPECT_EQ(subs, (std::vector<uint16_t>{9, 9, 3, 2, 3, 2}));
  for (const auto& r : server.requests()) EXPECT_TRUE(r.ok()) << r.error;
}

TEST_F(AuthManagerE2E, AStoredTicketSignsInWithoutThePasswordUntilLogoutForgetsIt) {
  start(false);
  call("Auth1", "login", {Json(kAccount), Json(kPassword)});
  ASSERT_TRUE(waitForAnswers(1));
  ASSERT_EQ(answersTo("Auth1").at(0).member("status"), "0");
  const auto kept = LoginService::sharedLoginService().sigArray();
  ASSERT_FALSE(kept.empty());

  // The page's password is not used: the remembered ticket signs in.
  call("Auth2", "login", {Json(kAccount), Json("not the password")});
  ASSERT_TRUE(waitForAnswers(2));
  EXPECT_EQ(answersTo("Auth2").at(0).member("status"), "0");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0].tgtgt);
  EXPECT_FALSE(seen[1].tgtgt);  // no password in the second request
  EXPECT_TRUE(seen[1].a1Key);   // the key came from the ticket the server issued

  auto helper = plugin()->loginHelper();
  ASSERT_TRUE(helper->hasPasswordSig_v2(kAccount));
  const auto before = LoginService::sharedLoginService().sigArray();
  call("Auth3", "logout", {Json(kAccount)});
  drain();
  // logout: calls none of the page's functions: its callback is only closed.
  ASSERT_EQ(answersTo("Auth3").size(), 1u);
  EXPECT_EQ(answersTo("Auth3")[0].status, "NO_RESULT");
  EXPECT_FALSE(helper->hasPasswordSig_v2(kAccount));
  EXPECT_TRUE(helper->getMemUserSig_v2(kAccount, 2000000001u, AuthManager::kSigBitmap).empty());
  EXPECT_EQ(LoginService::sharedLoginService().sigArray(), before);  // logout leaves it

  // Now the page's password is what goes out (a wrong one here), and the server refuses it.
  call("Auth4", "login", {Json(kAccount), Json("not the password")});
  ASSERT_TRUE(waitForAnswers(4));
  const auto refused = answersTo("Auth4").at(0);
  EXPECT_EQ(refused.status, "ERROR");
  EXPECT_TRUE(refused.keepCallback);
  EXPECT_EQ(refused.member("status"), "-10");
  EXPECT_EQ(refused.member("info"), kuile::test::kSignInRefused);
  EXPECT_EQ(server.requests().size(), 3u);

  // The next login closes the failed one's kept callback without a word for the page.
  call("Auth5", "login", {Json(kAccount), Json(kPassword)});
  ASSERT_TRUE(waitForAnswers(6));
  ASSERT_EQ(answersTo("Auth4").size(), 2u);
  EXPECT_EQ(answersTo("Auth4")[1].status, "NO_RESULT");
  EXPECT_FALSE(answersTo("Auth4")[1].keepCallback);
  EXPECT_EQ(answersTo("Auth5").at(0).member("status"), "0");
}

// 刷新 while a sign-in waits for its picture, then a sign-in on the fresh page, which numbers its calls
// from the start as a page without a random start would. The new login ends the old one, whose
// answer ("-7") has no page to go to: it is dropped, with a line naming its call, and the fresh
// page's calls of the same ids hear only their own answers: the picture on the first press.
TEST_F(AuthManagerE2E, AReloadedPageHearsOnlyItsOwnAnswersThoughItNumbersItsCallsAgain) {
  start(true);
  call("Auth1", "login", {Json(kAccount), Json(kPassword)});
  ASSERT_TRUE(waitForAnswers(1));
  ASSERT_EQ(answersTo("Auth1").at(0).member("status"), "-3");
  call("Auth2", "getCode");
  ASSERT_TRUE(waitForAnswers(2));
  ASSERT_TRUE(answersTo("Auth2").at(0).member("image"));

  engine()->pageCall("App1", "App", "loadUrl");
  platform::MainQueue::runUntilIdle();
  settle();
  ASSERT_EQ(engine()->finishedLoads(), 2u);
  engine()->clearRecords();

  platform::SystemLogCapture log;
  call("Auth1", "login", {Json(kAccount), Json(kPassword)});
  ASSERT_TRUE(waitForAnswers(1));
  call("Auth2", "getCode");
  ASSERT_TRUE(waitForAnswers(2));
  drain();
  const auto got = answers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].callbackId, "Auth1");
  EXPECT_EQ(got[0].member("status"), "-3");
  EXPECT_TRUE(got[0].keepCallback);
  EXPECT_EQ(got[1].callbackId, "Auth2");
  const auto image = got[1].member("image");
  ASSERT_TRUE(image);
  const auto bytes = kuile::test::testBase64Decode(*image);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(kuile::test::testPngDecode(*bytes), kuile::test::testCodePicture(kCode));
  EXPECT_NE(log.text().find("dropped the answer to page call Auth1 (ERROR): its page has been replaced"),
            std::string::npos)
      << log.text();

  // Both sign-ins reached the server, each with its picture request.
  std::vector<uint16_t> subs;
  for (const auto& r : server.requests()) subs.push_back(r.subCommand);
  EXPECT_EQ(subs, (std::vector<uint16_t>{9, 3, 9, 3}));
}

// Every page call gets its last answer once, also the picture actions when no login waits for a
// picture: a page that asks thousands of times hears thousands of answers, and nothing is sent.
TEST_F(AuthManagerE2E, PictureActionsWithNoLoginWaitingAreAnsweredEachOnce) {
  start(true);
  constexpr int kCalls = 500;
  for (int i = 0; i < kCalls; ++i) {
    engine()->pageCall("Code" + std::to_string(i), "Auth", "getCode", {});
    engine()->pageCall("Check" + std::to_string(i), "Auth", "checkCode", {Json(kAccount), Json(kCode)});
  }
  platform::MainQueue::runUntilIdle();
  drain();
  const auto got = answers();
  ASSERT_EQ(got.size(), 2u * kCalls);
  std::set<std::string> ids;
  for (const auto& a : got) {
    ids.insert(a.callbackId);
    EXPECT_EQ(a.status, "ERROR");
    EXPECT_FALSE(a.keepCallback);
    EXPECT_EQ(a.member("status"), AuthManager::kStatusNoPicture);
    EXPECT_EQ(a.member("info"), "没有等待验证码的登录。");
  }
  EXPECT_EQ(ids.size(), 2u * kCalls);
  EXPECT_TRUE(server.requests().empty());
}

// Login settings made in code that the library refuses (a host longer than its server field, a key
// that is no point of its curve): the plugin signs in nowhere, answers each call, and ends the app
// with status 2 instead of signing in with the library's own server or key.
class RefusedLoginSettingsE2E : public AuthManagerE2E {
 protected:
  void expectTheAppEndsAndNothingIsSent() {
    start(false);
    call("Auth1", "login", {Json(kAccount), Json(kPassword)});
    call("Auth2", "getCode");
    ASSERT_EQ(answers().size(), 2u);
    for (const auto& a : answers()) {
      EXPECT_EQ(a.status, "ERROR");
      EXPECT_EQ(a.member("info"), "登录设置有误，应用即将退出。");
    }
    EXPECT_FALSE(plugin()->loginHelper());
    EXPECT_TRUE(platform::Application::shared().isTerminating());
    EXPECT_EQ(platform::Application::shared().exitStatus(), 2);
    EXPECT_EQ(server.connectionCount(), 0u);
  }
};

TEST_F(RefusedLoginSettingsE2E, AHostOneByteOverTheLibrarysField) {
  settings.loginServer = std::string(sorvel::ServerHost::kMaxHostBytes + 1, 'h') + ":" + std::to_string(server.port());
  expectTheAppEndsAndNothingIsSent();
}

TEST_F(RefusedLoginSettingsE2E, AKeyOffTheCurve) {
  settings.loginServerKey = sorvel::SorvEcdhSettings::builtIn().serverPublicKeyHex;
  settings.loginServerKey.back() = settings.loginServerKey.back() == '2' ? '3' : '2';
  expectTheAppEndsAndNothingIsSent();
}

}  // namespace
