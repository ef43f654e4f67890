// The page signs in on the desktop: kuile in WebKitGTK under Xvfb, the start page's own sign-in
// form and script driving the login plugin against the test login server on loopback.

#include <gtest/gtest.h>

#include "tests/peers/LoginServerPeer.h"
#include "tests/peers/login_server/SignInScript.h"
#include "tests/platform/web/gtk/DesktopAppFixture.h"
#include "tests/support/image/TestPng.h"
#include "tests/support/login/ClientRecords.h"

namespace {
using namespace std::chrono_literals;
using platform::Json;

constexpr uint32_t kUin = 20002;
const std::string kAccount = std::to_string(kUin);
const std::string kPassword = "Secret-pw-42";
const std::string kCode = "4821";
constexpr uint32_t kAppId = 2000000001;
const std::string kStatus = "document.getElementById('status').textContent";
const std::string kPicture = "document.getElementById('code-picture').getAttribute('src') || ''";

class DesktopPageSignInE2E : public kuile::test::DesktopAppFixture {
 protected:
  // Types `text` into the field `id` as a person would leave it, then presses the button `button`.
  void fillAndPress(kuile::test::ChildProcess& app, const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& button) {
    std::string script;
    for (const auto& [id, text] : fields) {
      script += "document.getElementById(" + Json(id).dump() + ").value = " + Json(text).dump() + "; ";
    }
    script += "document.getElementById(" + Json(button).dump() + ").click(); 'pressed'";
    ASSERT_EQ(eval(app, script), Json("pressed").dump()) << app.output();
  }
  // The picture the page shows, decoded from its data URL.
  std::optional<kuile::test::TestPicture> shownPicture(kuile::test::ChildProcess& app) {
    const auto src = eval(app, kPicture);
    const auto text = src ? Json::tryParse(*src) : std::nullopt;
    const std::string prefix = "data:image/png;base64,";
    if (!text || !text->asString() || text->asString()->rfind(prefix, 0) != 0) return std::nullopt;
    const auto bytes = kuile::test::testBase64Decode(text->asString()->substr(prefix.size()));
    return bytes ? kuile::test::testPngDecode(*bytes) : std::nullopt;
  }
};

TEST_F(DesktopPageSignInE2E, TheStartPageSignsInThroughAPictureThenWithTheStoredTicket) {
  kuile::test::LoginServerPeer server;
  auto account = kuile::test::LoginTestAccount::withPassword(kUin, kPassword);
  account.pictureCode = kCode;
  server.addAccount(account);
  kuile::test::installSignInScript(server, {kAppId, "lskey-of-20002", true, false});

  auto app = startApp({}, {{"KUILE_LOGIN_SERVER", "127.0.0.1:" + std::to_string(server.port())},
                           {"KUILE_LOGIN_APP_ID", std::to_string(kAppId)}});
  ASSERT_TRUE(app->started());
  ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();

  // Sign in: the server asks for a picture, the page fetches one and shows it.
  fillAndPress(*app, {{"account", kAccount}, {"password", kPassword}}, "login");
  ASSERT_TRUE(waitForPage(*app, kStatus, Json("Type the code in the picture."))) << app->output();
  const auto first = shownPicture(*app);
  ASSERT_TRUE(first) << app->output();
  EXPECT_EQ(*first, kuile::test::testCodePicture(kCode));

  // A wrong code: the page hears "-5" and fetches a new picture.
  ASSERT_TRUE(eval(*app, "document.getElementById('code-picture').removeAttribute('src'); 0"));
  fillAndPress(*app, {{"code", "0000"}}, "check-code");
  ASSERT_TRUE(server.waitForRequests(4, 30s)) << app->output();
  ASSERT_TRUE(waitForPage(*app, kStatus, Json("Type the code in the picture."))) << app->output();
  ASSERT_TRUE(waitForPage(*app, "(" + kPicture + ").length > 0", Json(true))) << app->output();

  // The right code: the login's callback hears the success.
  fillAndPress(*app, {{"code", kCode}}, "check-code");
  ASSERT_TRUE(waitForPage(*app, kStatus, Json("Signed in as o" + kAccount))) << app->output();
  EXPECT_EQ(eval(*app, "document.body.getAttribute('data-luin')"), Json("o" + kAccount).dump());
  EXPECT_EQ(eval(*app, "document.getElementById('password').value"), Json("").dump());

  auto seen = server.requests();
  std::vector<uint16_t> subs;
  for (const auto& s : seen) subs.push_back(s.subCommand);
  ASSERT_EQ(subs, (std::vector<uint16_t>{9, 3, 2, 3, 2}));
  const auto typed = [&](std::size_t i) {
    const auto v = seen[i].value(0x2);
    const auto t = v ? kuile::test::ClientTlv0x2::decode(*v) : std::nullopt;
    return t ? t->code : std::string("(none)");
  };
  EXPECT_EQ(typed(2), "0000");
  EXPECT_EQ(typed(4), kCode);

  // The page's Reload, then Sign in with an empty password: the stored ticket signs in.
  eval(*app, "document.getElementById('reload').click(); 0");
  ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();
  ASSERT_TRUE(waitForPage(*app, kStatus, Json(""))) << app->output();
  fillAndPress(*app, {{"account", kAccount}, {"password", ""}}, "login");
  ASSERT_TRUE(waitForPage(*app, kStatus, Json("Signed in as o" + kAccount))) << app->output();
  seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5].subCommand, 9);
  EXPECT_FALSE(seen[5].tgtgt);
  EXPECT_TRUE(seen[5].a1Key);

  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
}

}  // namespace
