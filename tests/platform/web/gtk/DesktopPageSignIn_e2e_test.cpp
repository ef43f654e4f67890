// The page signs in on the desktop as a person does it: kuile in WebKitGTK under Xvfb (a 320x568
// window), the start page's own forms and script driving the login plugin against the test login
// server on loopback. At every step the status line is read back with its place on the screen.

#include <gtest/gtest.h>

#include <algorithm>

#include "login/transport/SorvTransportSettings.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/peers/login_server/SignInScript.h"
#include "tests/platform/web/gtk/DesktopAppFixture.h"
#include "tests/support/image/TestPng.h"
#include "tests/support/login/ClientRecords.h"
#include "tests/support/login/TestEcdh.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
using kuile::test::LoginFault;
using kuile::test::LoginReply;
using platform::Json;

constexpr uint32_t kUin = 20002;
const std::string kAccount = std::to_string(kUin);
const std::string kPassword = "Secret-pw-42";
const std::string kCode = "4821";
constexpr uint32_t kAppId = 2000000001;

// The view shown, the status line's text and kind, and whether the whole line is on the screen.
const std::string kState =
    "(function () { var s = document.getElementById('status'), r = s.getBoundingClientRect();"
    " return [document.body.getAttribute('data-view'), s.textContent, s.className,"
    " r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth]; })()";
Json state(const std::string& view, const std::string& status, const std::string& kind = "") {
  return Json(Json::Array{Json(view), Json(status), Json(kind), Json(true)});
}
const std::string kPictureShown =
    "(function () { var p = document.getElementById('code-picture');"
    " return !p.hidden && p.complete && p.naturalWidth > 0 ? [p.naturalWidth, p.getBoundingClientRect().width] : null; "
    "})()";

class DesktopPageSignInE2E : public kuile::test::DesktopAppFixture {
 protected:
  void SetUp() override {
    DesktopAppFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto account = kuile::test::LoginTestAccount::withPassword(kUin, kPassword);
    account.pictureCode = kCode;
    server.addAccount(account);
    kuile::test::installSignInScript(server, {kAppId, "lskey-of-20002", true, false});
  }

  // The console runs each line at once: the test looks at the page while a sign-in is out.
  std::unique_ptr<ChildProcess> start(bool joinStandardError = false) { return startOn(server, joinStandardError); }
  std::unique_ptr<ChildProcess> startOn(const kuile::test::LoginServerPeer& to, bool joinStandardError = false) {
    auto app =
        startApp({"--wait", "0"}, to.appEnv({{"KUILE_LOGIN_APP_ID", std::to_string(kAppId)}}), joinStandardError);
    EXPECT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();
    return app;
  }

  // Types into the form's fields as a person leaves them, then submits the form as Enter or its
  // submit button does.
  void submit(ChildProcess& app, const std::string& form,
              const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string script;
    for (const auto& [id, text] : fields) {
      script += "document.getElementById(" + Json(id).dump() + ").value = " + Json(text).dump() + "; ";
    }
    script += "document.getElementById(" + Json(form).dump() + ").requestSubmit(); 'sent'";
    ASSERT_EQ(eval(app, script), Json("sent").dump()) << app.output();
  }
  void press(ChildProcess& app, const std::string& button) {
    ASSERT_EQ(eval(app, "document.getElementById(" + Json(button).dump() + ").click(); 'pressed'"),
              Json("pressed").dump())
        << app.output();
  }

  // Signs in with the password on the page shown, which has just loaded, as far as the picture: the
  // ids of the page's calls from then on (the login's first), none when the picture did not come.
  std::optional<std::vector<std::string>> signInToThePicture(ChildProcess& app) {
    if (eval(app,
             "window.calls = []; var exec = kuile.exec; kuile.exec = function () {"
             " var id = exec.apply(kuile, arguments); calls.push(id); return id; }; 'recording'") !=
        Json("recording").dump()) {
      ADD_FAILURE() << app.output();
      return std::nullopt;
    }
    EXPECT_TRUE(waitForPage(app, kState, state("signed-out", ""))) << app.output();
    submit(app, "sign-in", {{"account", kAccount}, {"password", kPassword}});
    if (!waitForPage(app, kPictureShown, Json(Json::Array{Json(100), Json(200)}))) {
      ADD_FAILURE() << "no picture; the page: " << eval(app, kState).value_or("none") << "\n" << app.output();
      return std::nullopt;
    }
    EXPECT_TRUE(waitForPage(app, kState, state("challenge", "需要验证码。"))) << app.output();
    const auto calls = eval(app, "calls");
    const auto ids = calls ? Json::tryParse(*calls) : std::nullopt;
    std::vector<std::string> out;
    if (ids && ids->asArray()) {
      for (const auto& id : *ids->asArray()) out.push_back(id.asString() ? *id.asString() : "");
    }
    if (out.size() < 2 || out[0].rfind("Auth", 0) != 0) {
      ADD_FAILURE() << "calls: " << calls.value_or("none");
      return std::nullopt;
    }
    return out;
  }

  // The picture the page shows, decoded from its data URL.
  std::optional<kuile::test::TestPicture> shownPicture(ChildProcess& app) {
    const auto src = eval(app, "document.getElementById('code-picture').getAttribute('src') || ''");
    const auto text = src ? Json::tryParse(*src) : std::nullopt;
    const std::string prefix = "data:image/png;base64,";
    if (!text || !text->asString() || text->asString()->rfind(prefix, 0) != 0) return std::nullopt;
    const auto bytes = kuile::test::testBase64Decode(text->asString()->substr(prefix.size()));
    return bytes ? kuile::test::testPngDecode(*bytes) : std::nullopt;
  }

  kuile::test::LoginServerPeer server{kuile::test::LoginServerPeer::forTheApp()};
};

TEST_F(DesktopPageSignInE2E, APersonSignsInThroughThePictureAndSignsOutAfterAReloadAndARestart) {
  auto app = start();
  // The page as it opens: Chinese, zoomable, in the phone-sized window, signed out.
  EXPECT_EQ(eval(*app,
                 "[document.documentElement.lang, /user-scalable=no|maximum-scale/.test("
                 "document.querySelector('meta[name=viewport]').content), innerWidth, innerHeight]"),
            Json(Json::Array{Json("zh-CN"), Json(false), Json(320), Json(568)}).dump());
  ASSERT_TRUE(waitForPage(*app, kState, state("signed-out", ""))) << app->output();
  // Enter in a field submits its form: each field sits in a form with a submit button.
  EXPECT_EQ(eval(*app,
                 "['account', 'password', 'code'].map(function (id) { var f = document.getElementById(id).form;"
                 " return f.id + ' ' + f.querySelector('button[type=submit]').id; })"),
            Json(Json::Array{Json("sign-in login"), Json("sign-in login"), Json("challenge check-code")}).dump());

  // Empty fields are the page's to catch: nothing reaches the server.
  submit(*app, "sign-in", {{"account", " "}, {"password", ""}});
  EXPECT_TRUE(waitForPage(*app, kState, state("signed-out", "请输入帐号。", "error"))) << app->output();
  submit(*app, "sign-in", {{"account", kAccount}, {"password", ""}});
  EXPECT_TRUE(waitForPage(*app, kState, state("signed-out", "请输入密码。", "error"))) << app->output();

  // A network failure and a refused password each say what to do, and leave the form to the person.
  server.scriptFor(9, {LoginReply::faulty(LoginFault::Reset)});
  submit(*app, "sign-in", {{"password", kPassword}});
  EXPECT_TRUE(waitForPage(*app, kState, state("signed-out", "网络错误，请检查网络连接后重试。", "error")))
      << app->output();
  submit(*app, "sign-in", {{"password", "not the password"}});
  EXPECT_TRUE(waitForPage(*app, kState, state("signed-out", kuile::test::kSignInRefused, "error"))) << app->output();
  EXPECT_EQ(eval(*app, "document.getElementById('login').disabled"), Json(false).dump());
  EXPECT_EQ(server.requests().size(), 2u);
  server.clearRequests();

  // While the server holds its reply the button is busy and says so.
  server.holdReplies();
  submit(*app, "sign-in", {{"password", kPassword}});
  ASSERT_TRUE(server.waitForRequests(1, 30s)) << app->output();
  EXPECT_TRUE(waitForPage(*app,
                          "[document.getElementById('login').disabled, document.getElementById('login').textContent]",
                          Json(Json::Array{Json(true), Json("正在登录…")})))
      << app->output();
  EXPECT_TRUE(waitForPage(*app, kState, state("signed-out", "正在登录…", "busy"))) << app->output();
  server.releaseReplies();

  // The picture challenge: the picture shown crisp at twice its size, the code field for digits.
  ASSERT_TRUE(waitForPage(*app, kPictureShown, Json(Json::Array{Json(100), Json(200)}))) << app->output();
  EXPECT_TRUE(waitForPage(*app, kState, state("challenge", "需要验证码。"))) << app->output();
  const auto first = shownPicture(*app);
  ASSERT_TRUE(first) << app->output();
  EXPECT_EQ(*first, kuile::test::testCodePicture(kCode));
  EXPECT_EQ(eval(*app,
                 "[getComputedStyle(document.getElementById('code-picture')).imageRendering,"
                 " document.getElementById('code').inputMode, document.getElementById('code').autocomplete]"),
            Json(Json::Array{Json("pixelated"), Json("numeric"), Json("one-time-code")}).dump());

  // A wrong code: a new picture comes, and the error stays in view beside it.
  ASSERT_TRUE(eval(*app, "document.getElementById('code-picture').removeAttribute('src'); 0"));
  submit(*app, "challenge", {{"code", "0000"}});
  ASSERT_TRUE(server.waitForRequests(4, 30s)) << app->output();
  ASSERT_TRUE(waitForPage(*app, kPictureShown, Json(Json::Array{Json(100), Json(200)}))) << app->output();
  EXPECT_TRUE(waitForPage(*app, kState, state("challenge", "验证码错误。", "error"))) << app->output();

  // The right code: signed in, with the account as the person typed it.
  submit(*app, "challenge", {{"code", kCode}});
  ASSERT_TRUE(waitForPage(*app, kState, state("signed-in", "登录成功。"))) << app->output();
  EXPECT_EQ(eval(*app,
                 "[document.getElementById('signed-in-account').textContent, localStorage.getItem('kuile.account'),"
                 " document.getElementById('password').value]"),
            Json(Json::Array{Json(kAccount), Json(kAccount), Json("")}).dump());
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

  // After a reload the page knows who is signed in and signs in again on the stored ticket.
  press(*app, "reload");
  ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();
  ASSERT_TRUE(waitForPage(*app, kState, state("signed-in", "登录成功。"))) << app->output();
  seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5].subCommand, 9);
  EXPECT_FALSE(seen[5].tgtgt);  // no password went out
  EXPECT_TRUE(seen[5].a1Key);   // the server knew its own ticket

  // So does the app started again.
  ASSERT_TRUE(app->writeLine("quit"));
  ASSERT_EQ(app->wait(30s), 0) << app->output();
  app = start();
  ASSERT_TRUE(waitForPage(*app, kState, state("signed-in", "登录成功。"))) << app->output();
  seen = server.requests();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_FALSE(seen[6].tgtgt);
  EXPECT_TRUE(seen[6].a1Key);

  // Sign out forgets that ticket: the next sign-in without a password is asked for one, and the
  // library, asked directly, has no ticket to start a login with.
  press(*app, "logout");
  ASSERT_TRUE(waitForPage(*app, kState, state("signed-out", "已退出登录。"))) << app->output();
  EXPECT_EQ(eval(*app, "[document.getElementById('account').value, localStorage.getItem('kuile.account')]"),
            Json(Json::Array{Json(kAccount), Json(nullptr)}).dump());
  submit(*app, "sign-in", {{"password", ""}});
  EXPECT_TRUE(waitForPage(*app, kState, state("signed-out", "请输入密码。", "error"))) << app->output();
  ASSERT_TRUE(app->writeLine("call Auth login [\"" + kAccount + "\"]"));
  const auto refused = app->waitForLine("[callback] ", 30s);
  ASSERT_TRUE(refused) << app->output();
  EXPECT_NE(refused->find("ERROR"), std::string::npos) << *refused;
  EXPECT_NE(refused->find("\xEF\xBC\x8D"
                          "10"),
            std::string::npos)
      << *refused;  // not started: no ticket, no password
  EXPECT_EQ(server.requests().size(), 7u);

  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
}

// The login server starts again knowing the account with a new password, so the ticket its first
// run issued no longer holds: the page's stored sign-in at the start is refused in the server's words,
// and so is the new password typed beside it (the stored ticket goes whenever there is one). The page
// offers to forget the stored sign-in; once forgotten, the new password typed goes out and signs in.
TEST_F(DesktopPageSignInE2E, AStoredSignInTheServerRefusesCanBeForgottenForThePassword) {
  auto app = start();
  ASSERT_TRUE(signInToThePicture(*app));
  submit(*app, "challenge", {{"code", kCode}});
  ASSERT_TRUE(waitForPage(*app, kState, state("signed-in", "登录成功。"))) << app->output();
  ASSERT_TRUE(app->writeLine("quit"));
  ASSERT_EQ(app->wait(30s), 0) << app->output();

  const std::string newPassword = "a-new-password";
  kuile::test::LoginServerPeer again(kuile::test::LoginServerPeer::forTheApp());
  auto account = kuile::test::LoginTestAccount::withPassword(kUin, newPassword);
  account.pictureCode = kCode;
  again.addAccount(account);
  kuile::test::installSignInScript(again, {kAppId, "lskey-of-20002", true, false});
  app = startOn(again);
  ASSERT_TRUE(waitForPage(*app, kState, state("signed-out", kuile::test::kSignInRefused, "error"))) << app->output();
  // Whether the way out shows, what the password field says, and whom the page remembers.
  const std::string stored =
      "[document.getElementById('forget').hidden, document.getElementById('password').placeholder,"
      " localStorage.getItem('kuile.account')]";
  EXPECT_EQ(eval(*app, stored), Json(Json::Array{Json(false), Json("已保存登录，可不填密码"), Json(kAccount)}).dump());
  submit(*app, "sign-in", {{"password", newPassword}});
  ASSERT_TRUE(again.waitForRequests(2, 30s)) << app->output();
  EXPECT_TRUE(waitForPage(*app, kState, state("signed-out", kuile::test::kSignInRefused, "error"))) << app->output();

  press(*app, "forget");
  EXPECT_TRUE(waitForPage(*app, kState, state("signed-out", "已忘记保存的登录，请输入密码。"))) << app->output();
  EXPECT_EQ(eval(*app, stored), Json(Json::Array{Json(true), Json("请输入密码"), Json(nullptr)}).dump());
  // The password typed stays: pressing 登录 again sends it.
  submit(*app, "sign-in", {});
  ASSERT_TRUE(waitForPage(*app, kPictureShown, Json(Json::Array{Json(100), Json(200)}))) << app->output();
  submit(*app, "challenge", {{"code", kCode}});
  ASSERT_TRUE(waitForPage(*app, kState, state("signed-in", "登录成功。"))) << app->output();

  auto seen = again.requests();
  std::vector<uint16_t> subs;
  for (const auto& s : seen) subs.push_back(s.subCommand);
  ASSERT_EQ(subs, (std::vector<uint16_t>{9, 9, 9, 3, 2}));
  EXPECT_FALSE(seen[0].tgtgt);  // the stored ticket, at the start
  EXPECT_FALSE(seen[1].tgtgt);  // and beside the typed password
  ASSERT_TRUE(seen[2].tgtgt);   // the password, once the ticket was forgotten
  EXPECT_EQ(seen[2].tgtgt->passwordMd5,
            kuile::test::testMd5(kuile::test::Bytes(newPassword.begin(), newPassword.end())));

  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
}

// A sign-in waits for its picture, and the page is loaded anew: by 刷新 (the shell plugin's reload),
// then by the page's own reload. A sign-in on the fresh page reaches its picture on the first press:
// the new login ends the old one, whose answer ("-7") has no page left to go to, so it is dropped
// with a line naming the old page's call; and the fresh page's call ids are none of the old page's.
TEST_F(DesktopPageSignInE2E, ASignInOnAReloadedPageReachesItsPictureOnTheFirstPress) {
  auto app = start(true);
  auto before = signInToThePicture(*app);
  ASSERT_TRUE(before);
  for (const char* way : {"reload button", "location.reload()"}) {
    SCOPED_TRACE(way);
    if (std::string(way) == "reload button") {
      press(*app, "reload");
    } else {
      ASSERT_EQ(eval(*app, "setTimeout(function () { location.reload(); }, 0); 'reloading'"), Json("reloading").dump());
    }
    ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();
    const auto after = signInToThePicture(*app);
    ASSERT_TRUE(after);
    for (const auto& id : *after) {
      EXPECT_EQ(std::count(before->begin(), before->end(), id), 0) << id << " was the page's before too";
    }
    EXPECT_NE(app->output().find("dropped the answer to page call " + before->front() + " (ERROR)"), std::string::npos)
        << app->output();
    before = after;
  }
  // Each sign-in reached the server and asked for its picture once.
  std::vector<uint16_t> subs;
  for (const auto& s : server.requests()) subs.push_back(s.subCommand);
  EXPECT_EQ(subs, (std::vector<uint16_t>{9, 3, 9, 3, 9, 3}));

  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
}

TEST_F(DesktopPageSignInE2E, TextsAndPlaceholdersStandOutFromTheirBackground) {
  auto app = start();
  // WCAG's contrast ratio of each visible text (and placeholder) against the first opaque
  // background behind it; the lowest of the page.
  const std::string lowest = R"((function () {
    function rgb(c) { var m = c.match(/[\d.]+/g).map(Number); return m.length > 3 ? m.slice(0, 4) : m.concat([1]); }
    function lum(c) {
      return [0, 1, 2].map(function (i) { var v = c[i] / 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); })
        .reduce(function (s, v, i) { return s + v * [0.2126, 0.7152, 0.0722][i]; }, 0);
    }
    function behind(el) {
      for (; el; el = el.parentElement) { var b = rgb(getComputedStyle(el).backgroundColor); if (b[3] > 0) return b; }
      return [255, 255, 255, 1];
    }
    function ratio(a, b) { var x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); }
    var worst = 99;
    document.querySelectorAll('h1, h2, label, p, span, button, input').forEach(function (el) {
      if (!el.offsetParent || el.disabled) return;
      worst = Math.min(worst, ratio(rgb(getComputedStyle(el).color), behind(el)));
      if (el.placeholder) worst = Math.min(worst, ratio(rgb(getComputedStyle(el, '::placeholder').color), behind(el)));
    });
    return Math.floor(worst * 10) / 10;
  })())";
  std::string oneLine = lowest;  // the console takes a line
  std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
  const auto ratio = eval(*app, oneLine);
  ASSERT_TRUE(ratio) << app->output();
  EXPECT_GE(std::stod(*ratio), 4.5);
  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
}

}  // namespace
