// The login plugin's answers to the page: the failure table, where each picture goes, the LSKEY
// rule, the picture's encoding, and the logins that never reach the library.

#include "app/plugins/AuthManager.h"

#include "app/AppHooks.h"
#include "login/protocol/SorvErrInfo.h"
#include "tests/app/plugins/AuthManagerFixture.h"
#include "tests/support/image/TestPng.h"

namespace {
using kuile::test::PageAnswer;
using platform::Json;
using sorvel::MemSig;
using sorvel::SorvErrInfo;

// Split into two literals because a hex escape takes every hex digit that follows: written as one,
// the 1 and the 0 would be read as part of the last byte's escape.
const std::string kNotStarted =
    "\xEF\xBC\x8D"
    "10";  // full-width hyphen-minus, then 10

// Launches the app and gives the plugin three fixed callback ids, so a test can call the login
// library's delegate methods directly, without a page call before them, and still tell from the id
// which action was answered.
class AuthManagerTest : public kuile::test::AuthManagerFixture {
 protected:
  // The base set-up writes the config.xml that registers "Auth", so it must run before launch().
  // The records are cleared last, so each test counts only its own answers.
  void SetUp() override {
    AuthManagerFixture::SetUp();
    launch();
    auth = plugin();
    ASSERT_TRUE(auth);
    auth->setCallbackIds("Auth-login", "Auth-code", "Auth-check");
    engine()->clearRecords();
  }
  std::shared_ptr<AuthManager> auth;
};

// One failure as the library reports it, followed by the answer the page should get. The first
// three fields go into loginFailed_v2, the last two are compared with the message.
struct FailureRow {
  int32_t rst;
  uint16_t errorCode;
  std::optional<std::string> serverMessage;
  std::string status;
  std::optional<std::string> info;  // none: no "info" key
};

TEST_F(AuthManagerTest, FailuresAnswerTheLoginCallbackByTheTableAndKeepIt) {
  // The result code picks the answer. Codes with a fixed status and text carry error 7 and "server
  // text" to show that neither leaks through, while 16 passes on the server's message. Codes
  // outside the table answer with the error code in lower-case hex without padding: 42 gives
  // "0x2a", and 0xBEEF gives "0xbeef".
  const std::vector<FailureRow> table = {
      {1, 7, "server text", "-10", "网络错误"},
      {2, 7, "server text", "-3", "需要验证码。"},
      {16, 7, "Wrong account or password", "-10", "Wrong account or password"},
      {16, 7, std::nullopt, "-10", std::nullopt},
      {19, 7, "server text", "-10", "网络错误"},
      {21, 7, "server text", "-5", "验证码错误。"},
      {22, 7, "server text", "-1", "用户名或密码错误。"},
      {160, 7, "server text", "-2", "需要手机验证码。"},
      {17, 42, "Frozen", "0x2a", "Frozen"},
      {-1, 0xBEEF, "Odd", "0xbeef", "Odd"},
      {0, 0, std::nullopt, "0x0", std::nullopt},
      {256, 0x100, "Key refused", "0x100", "Key refused"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.rst);
    engine()->clearRecords();
    auto err = SorvErrInfo::fromServer(row.errorCode, "title", row.serverMessage, 0, std::nullopt);
    auth->loginFailed_v2(*auth->loginHelper(), row.rst, err, 0);
    platform::MainQueue::runUntilIdle();
    const auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].callbackId, "Auth-login");
    EXPECT_EQ(got[0].status, "ERROR");
    EXPECT_TRUE(got[0].keepCallback);
    ASSERT_TRUE(got[0].json && got[0].json->asObject());
    // member() gives none for a missing key and also for a value that is not text, so the size is
    // what proves that "info" is left out and not sent as null.
    EXPECT_EQ(got[0].json->asObject()->size(), row.info ? 2u : 1u);
    EXPECT_EQ(got[0].member("status"), row.status);
    EXPECT_EQ(got[0].member("info"), row.info);
    // Written pretty: one member a line.
    EXPECT_NE(got[0].text->find("\n  \"status\""), std::string::npos) << *got[0].text;
  }
  // A server message that is not UTF-8 cannot be JSON text: the answer goes without a message.
  engine()->clearRecords();
  // Result 16 is used because it passes the server's message on. The byte 0xFF never occurs in
  // UTF-8.
  auth->loginFailed_v2(*auth->loginHelper(), 16, SorvErrInfo::fromServer(1, "t", "bad \xFF", 0, std::nullopt), 0);
  platform::MainQueue::runUntilIdle();
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0].status, "ERROR");
  EXPECT_FALSE(answers()[0].text);
}

// The status code stands for the action called last and decides which callback a picture answers.
// Code 0 asks the login's page for a code and 3 reports a wrong one, both keeping the callback; 1
// and 2 deliver the image and close it; other values send nothing.
TEST_F(AuthManagerTest, EachPictureGoesToTheActionCalledLast) {
  const auto png = kuile::test::testPngEncode(kuile::test::testCodePicture("12"));
  struct Row {
    int32_t statusCode;
    std::vector<uint8_t> picture;
    std::optional<std::string> callbackId;  // none: nothing sent
    std::string status;
    bool keep;
    std::optional<std::string> wantStatus, wantInfo;
    bool wantImage;
  };
  const std::vector<Row> table = {
      {0, png, "Auth-login", "ERROR", true, "-3", "需要验证码。", false},
      {1, png, "Auth-code", "OK", false, std::nullopt, std::nullopt, true},
      {2, png, "Auth-code", "OK", false, std::nullopt, std::nullopt, true},
      {3, png, "Auth-check", "ERROR", true, "-5", "验证码错误。", false},
      {4, png, std::nullopt, "", false, std::nullopt, std::nullopt, false},
      {-1, png, std::nullopt, "", false, std::nullopt, std::nullopt, false},
      // Bytes that are not a picture give an empty object.
      {1, {0x89, 0x50, 0x4E, 0x47, 0x01}, "Auth-code", "OK", false, std::nullopt, std::nullopt, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.statusCode);
    engine()->clearRecords();
    // Set again for each row, so no row depends on what the answer before it did to the ids.
    auth->setCallbackIds("Auth-login", "Auth-code", "Auth-check");
    auth->setStatusCode(row.statusCode);
    auth->showPicture_v2(*auth->loginHelper(), row.picture, {{"wording", "ignored"}}, 0);
    platform::MainQueue::runUntilIdle();
    const auto got = answers();
    if (!row.callbackId) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].callbackId, *row.callbackId);
    EXPECT_EQ(got[0].status, row.status);
    EXPECT_EQ(got[0].keepCallback, row.keep);
    ASSERT_TRUE(got[0].json && got[0].json->asObject());
    EXPECT_EQ(got[0].member("status"), row.wantStatus);
    EXPECT_EQ(got[0].member("info"), row.wantInfo);
    EXPECT_EQ(got[0].member("image").has_value(), row.wantImage);
    // Only the row with unreadable bytes gets here: it is still answered with OK, but the object
    // has no members.
    if (!row.wantStatus && !row.wantImage) {
      EXPECT_TRUE(got[0].json->asObject()->empty());
    }
  }
  // The status code only routes: no answer changed it.
  EXPECT_EQ(auth->statusCode(), 1);
}

// Builds a ticket in which the name or the bytes can be absent, which is a different case from
// present but empty.
std::shared_ptr<MemSig> ticket(std::optional<std::string> name, std::optional<std::vector<uint8_t>> bytes) {
  auto s = std::make_shared<MemSig>();
  s->sigName = std::move(name);
  s->sig = std::move(bytes);
  return s;
}
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(AuthManagerLskey, TheLastTicketNamedLskeyDecides) {
  struct Row {
    const char* what;
    std::vector<std::shared_ptr<MemSig>> sigs;
    std::optional<std::string> want;
  };
  // The search does not fall back: when the last LSKEY ticket is not valid UTF-8 the result is
  // none, even if an earlier one is good. In the reverse order the bad one is passed over and "ok"
  // is returned. Names must match exactly, so a trailing space rules a ticket out. An empty ticket
  // gives empty text, not none.
  const std::vector<Row> table = {
      {"none", {ticket("TGT", bytesOf("t")), ticket("D2", bytesOf("d"))}, std::nullopt},
      {"one", {ticket("TGT", bytesOf("t")), ticket("LSKEY", bytesOf("first"))}, "first"},
      {"two: the last",
       {ticket("LSKEY", bytesOf("first")), ticket("D2", bytesOf("d")), ticket("LSKEY", bytesOf("last"))},
       "last"},
      {"last not UTF-8",
       {ticket("LSKEY", bytesOf("first")), ticket("LSKEY", std::vector<uint8_t>{0xC3, 0x28})},
       std::nullopt},
      {"earlier not UTF-8", {ticket("LSKEY", std::vector<uint8_t>{0xFF}), ticket("LSKEY", bytesOf("ok"))}, "ok"},
      {"name is case-sensitive", {ticket("lskey", bytesOf("x")), ticket("LSKEY ", bytesOf("y"))}, std::nullopt},
      {"no name, no bytes", {ticket(std::nullopt, bytesOf("x")), ticket("LSKEY", std::nullopt)}, std::nullopt},
      {"UTF-8 text", {ticket("LSKEY", bytesOf("键-42"))}, "键-42"},
      {"empty", {ticket("LSKEY", std::vector<uint8_t>{})}, ""},
  };
  for (const auto& row : table) EXPECT_EQ(AuthManager::getLSKEY_sig(row.sigs), row.want) << row.what;
}

TEST(AuthManagerPicture, PngWhenAlphaIsInUseElseJpegAtTheBestQuality) {
  // The two images differ only in alpha, 128 against 255, so the choice of format can depend on
  // nothing else.
  auto translucent = platform::Image::filled(6, 5, 10, 200, 30, 128);
  auto opaque = platform::Image::filled(6, 5, 10, 200, 30, 255);
  ASSERT_TRUE(translucent && opaque);
  EXPECT_TRUE(AuthManager::imageHasAlpha(*translucent));
  EXPECT_FALSE(AuthManager::imageHasAlpha(*opaque));

  const auto png = AuthManager::image2DataURL(*translucent);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->find("data:"), std::string::npos);  // plain base64
  const auto pngBytes = kuile::test::testBase64Decode(*png);
  ASSERT_TRUE(pngBytes);
  const auto decoded = kuile::test::testPngDecode(*pngBytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 6u);
  // PNG is lossless, so the pixels must match exactly; the JPEG below can only be compared within
  // a tolerance.
  EXPECT_EQ(decoded->rgba, translucent->rgba());

  const auto jpeg = AuthManager::image2DataURL(*opaque);
  ASSERT_TRUE(jpeg);
  const auto jpegBytes = kuile::test::testBase64Decode(*jpeg);
  // The size check also guards the three-byte range taken from the front, which is compared with
  // the bytes a JPEG starts with.
  ASSERT_TRUE(jpegBytes && jpegBytes->size() > 3);
  EXPECT_EQ((std::vector<uint8_t>(jpegBytes->begin(), jpegBytes->begin() + 3)),
            (std::vector<uint8_t>{0xFF, 0xD8, 0xFF}));
  // Quality 1.0: a flat colour comes back within a step or two.
  const auto back = platform::Image::fromData(*jpegBytes);
  ASSERT_TRUE(back);
  // Four bytes make a pixel, so each step looks at the red and green of the next one.
  for (std::size_t i = 0; i < back->rgba().size(); i += 4) {
    EXPECT_NEAR(back->rgba()[i], 10, 3);
    EXPECT_NEAR(back->rgba()[i + 1], 200, 3);
  }
}

// A login that never starts is answered on its own callback and closed, unlike a failure reported
// by the library, which keeps the callback open.
TEST_F(AuthManagerTest, ArgumentsThatCannotReachTheLibraryAreAnsweredAtOnce) {
  const std::vector<std::pair<const char*, Json::Array>> table = {
      {"account is a number", {Json(10001), Json("pw")}},
      {"password is a number", {Json("10001"), Json(42)}},
      {"no password", {Json("10001")}},
      {"no arguments", {}},
      {"empty account: refused by the library", {Json(""), Json("pw")}},
  };
  int n = 0;
  for (const auto& [what, args] : table) {
    SCOPED_TRACE(what);
    engine()->clearRecords();
    // A fresh id for each row, "Auth1" to "Auth5", shows that the answer goes to the call just
    // made and not to the "Auth-login" id from the set-up.
    const std::string id = "Auth" + std::to_string(++n);
    call(id, "login", args);
    const auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].callbackId, id);
    EXPECT_EQ(got[0].status, "ERROR");
    EXPECT_FALSE(got[0].keepCallback);
    EXPECT_EQ(got[0].member("status"), kNotStarted);
    // The two statuses look alike on screen, but the full-width sign takes three bytes and the
    // plain hyphen one. A page that compares strings can therefore tell a login that never started
    // from one that failed.
    EXPECT_NE(got[0].member("status"), "-10");
    EXPECT_EQ(got[0].member("info"), "网络错误");
    EXPECT_EQ(auth->statusCode(), 0);
    EXPECT_FALSE(auth->awaitingAnswers());  // answered: a console waits for nothing more
  }
  // A picture answer that is not text is answered as a wrong one, on checkCode's callback.
  engine()->clearRecords();
  // The code is passed as a number here. The callback stays open, as it does for a wrong code.
  call("Auth-c", "checkCode", {Json("10001"), Json(4821)});
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0].callbackId, "Auth-c");
  EXPECT_EQ(answers()[0].member("status"), "-5");
  EXPECT_TRUE(answers()[0].keepCallback);
}

TEST_F(AuthManagerTest, ASuccessIsKeptAndReportedSignedToAnalytics) {
  std::vector<std::string> reported;
  AppHooks::shared().reportAnalyticsAccount = [&](const std::string& account) { reported.push_back(account); };
  auto info = std::make_shared<sorvel::SorvUserInfo>();
  // This is 2^31, one more than a signed 32-bit integer can hold. It shows the two forms of the
  // account apart: "luin" keeps it unsigned as "o2147483648", while analytics gets the same bits
  // read as signed, "-2147483648".
  info->setDwUserUin(2147483648u);
  const std::vector<std::shared_ptr<MemSig>> sigs = {ticket("LSKEY", bytesOf("ls-text")), ticket("TGT", bytesOf("t"))};
  auth->loginSuccessSig_v2(*auth->loginHelper(), sigs, info, 0);
  platform::MainQueue::runUntilIdle();

  const auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callbackId, "Auth-login");
  EXPECT_EQ(got[0].status, "OK");
  EXPECT_FALSE(got[0].keepCallback);
  EXPECT_EQ(got[0].member("status"), "0");
  EXPECT_EQ(got[0].member("info"), "login success");
  EXPECT_EQ(got[0].member("lskey"), "ls-text");
  EXPECT_EQ(got[0].member("luin"), "o2147483648");
  EXPECT_EQ(reported, std::vector<std::string>{"-2147483648"});
  // Shared pointers compare by address, so the service must hold the very same ticket objects, not
  // equal copies. The same goes for the user info.
  EXPECT_EQ(LoginService::sharedLoginService().sigArray(), sigs);
  EXPECT_EQ(LoginService::sharedLoginService().userInfo(), info);

  // Without an LSKEY ticket the key is left out.
  engine()->clearRecords();
  auth->loginSuccessSig_v2(*auth->loginHelper(), {ticket("TGT", bytesOf("t"))}, info, 0);
  platform::MainQueue::runUntilIdle();
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_FALSE(answers()[0].member("lskey"));
  // The three left are status, info and luin.
  EXPECT_EQ(answers()[0].json->asObject()->size(), 3u);
}

TEST(AuthManagerSettings, TheLoginAppIdIsASettingWithAPlaceholderDefault) {
  AppSettings s = AppSettings::defaults();
  EXPECT_EQ(s.loginAppId.size(), 10u);
  // The default must survive the trip through a number unchanged, so it can have no leading zero
  // or stray character.
  EXPECT_EQ(std::to_string(AuthManager::loginAppIdOf(s)), s.loginAppId);
  s.loginAppId = "2000000001";
  EXPECT_EQ(AuthManager::loginAppIdOf(s), 2000000001u);
  // Text that is not wholly a 32-bit number falls back to the default id: 4294967296 is 2^32, one
  // past the largest value, and "12 " fails on its trailing space instead of being read as 12.
  for (const char* bad : {"", "x", "4294967296", "12 "}) {
    s.loginAppId = bad;
    EXPECT_EQ(std::to_string(AuthManager::loginAppIdOf(s)), AppSettings::defaults().loginAppId) << bad;
  }
}

}  // namespace
