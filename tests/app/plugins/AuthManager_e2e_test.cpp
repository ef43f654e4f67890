// The login plugin in the app against the test login server on loopback: the page's calls go
// through the library to the server and the answers come back on the page's callbacks.

#include "app/plugins/AuthManager.h"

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

  // A second login while the first waits: the first ends silently.
  call("Auth2", "login", {Json(kAccount), Json(kPassword)});
  ASSERT_TRUE(waitForAnswers(2));
  EXPECT_EQ(answersTo("Auth2").at(0).member("status"), "-3");

  call("Auth3", "getCode");
  ASSERT_TRUE(waitForAnswers(3));
  const auto image = answersTo("Auth3").at(0).member("image");
  ASSERT_TRUE(image);
  const auto bytes = kuile::test::testBase64Decode(*image);
  ASSERT_TRUE(bytes);
  // The server's picture has transparent corners: it comes back as PNG, pixel for pixel.
  EXPECT_EQ(kuile::test::testPngDecode(*bytes), kuile::test::testCodePicture(kCode));

  call("Auth4", "checkCode", {Json(kAccount), Json("0000")});
  ASSERT_TRUE(waitForAnswers(4));
  EXPECT_EQ(answersTo("Auth4").at(0).status, "ERROR");
  EXPECT_EQ(answersTo("Auth4").at(0).member("status"), "-5");

  call("Auth5", "getCode");
  ASSERT_TRUE(waitForAnswers(5));
  call("Auth6", "checkCode", {Json(kAccount), Json(kCode)});
  ASSERT_TRUE(waitForAnswers(6));
  drain();
  const auto success = answersTo("Auth2");
  ASSERT_EQ(success.size(), 2u);
  EXPECT_EQ(success[1].status, "OK");
  EXPECT_EQ(success[1].member("status"), "0");
  EXPECT_EQ(success[1].member("lskey"), "lskey-text");
  EXPECT_EQ(success[1].member("luin"), "o" + kAccount);
  EXPECT_TRUE(answersTo("Auth6").empty());
  EXPECT_EQ(answersTo("Auth1").size(), 1u);  // nothing more for the ended login
  EXPECT_EQ(answers().size(), 6u);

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
  EXPECT_TRUE(answersTo("Auth3").empty());  // logout never answers
  EXPECT_FALSE(helper->hasPasswordSig_v2(kAccount));
  EXPECT_TRUE(helper->getMemUserSig_v2(kAccount, 2000000001u, AuthManager::kSigBitmap).empty());
  EXPECT_EQ(LoginService::sharedLoginService().sigArray(), before);  // logout leaves it

  // Now the page's password is what goes out (a wrong one here), and the server refuses it.
  call("Auth4", "login", {Json(kAccount), Json("not the password")});
  ASSERT_TRUE(waitForAnswers(3));
  const auto refused = answersTo("Auth4").at(0);
  EXPECT_EQ(refused.status, "ERROR");
  EXPECT_TRUE(refused.keepCallback);
  EXPECT_EQ(refused.member("status"), "-10");
  EXPECT_EQ(refused.member("info"), kuile::test::kSignInRefused);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(AuthManagerE2E, PictureActionsWithNoLoginWaitingAreNeverAnswered) {
  start(true);
  call("Auth1", "getCode");
  call("Auth2", "checkCode", {Json(kAccount), Json(kCode)});
  drain();
  EXPECT_TRUE(answers().empty());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
