// Account creation: the key it is enciphered under, its items in the three forms, and its reply
// with the SMS-verify login values. The test side deciphers and builds with its own codec.

#include "login/register/RegisterCmd_0x6.h"

#include <gtest/gtest.h>

#include "login/core/SorvelPlatformInfo.h"
#include "tests/login/core/QuietLogTest.h"
#include "tests/support/TempHome.h"
#include "tests/support/login/LoginFrame.h"
#include "tests/support/login/RegisterCodec.h"
#include "tests/support/login/TestEcdh.h"

namespace sorvel::test {
namespace {

namespace kt = kuile::test;
using Bytes = std::vector<uint8_t>;

// Tests the account creation command against the test side's codec: requests are encoded, parsed
// and deciphered by open(), and replies are built by reply() under a key the test picks. The
// command object links the two directions, since its token and code choose the key for the reply
// as well, and decoding overwrites the token. A whole reply with item 12 also writes to the shared
// sorvelPlatformInfo, so the fixture makes and resets that around each test.
Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

class AccountCreationTest : public QuietLogTest {
 protected:
  void SetUp() override {
    QuietLogTest::SetUp();
    InitSorvelPlatformInfo();
  }
  void TearDown() override {
    // The cipher key is a process-wide setting that the first test changes; left in place, it
    // would break the later tests, which decipher with the built-in text.
    SorvRegisterCipherKey::setCurrent(std::nullopt);
    ResetSorvelPlatformInfoForTesting();
    QuietLogTest::TearDown();
  }
  // The request's body, and its plain part deciphered under `key`.
  static std::pair<kt::RegCreationBody, std::optional<kt::RegCreationPlain>> open(const RegisterCmd_0x6& cmd,
                                                                                  const kt::TeaKey& key) {
    Bytes out;
    EXPECT_EQ(cmd.encode(out), 0);
    const auto request = kt::parseRegisterRequest(out);
    EXPECT_TRUE(request);
    EXPECT_EQ(request->command, 6);
    const auto body = kt::parseRegCreationBody(request->body);
    EXPECT_TRUE(body);
    const auto plain = kt::teaChainDecrypt(body->cipher, key);
    // A wrong key gives an empty second member, whether the decipher or the parse rejects it, so a
    // test can also assert that a key does not open the request.
    if (!plain) return {*body, std::nullopt};
    return {*body, kt::parseRegCreationPlain(*plain)};
  }
  // The token 0x0C is the outer one, outside the cipher. An empty `plain` gives a cipher of no
  // bytes; enciphering nothing would still yield padding.
  static Bytes reply(const kt::TeaKey& key, const Bytes& plain, const std::string& notice = "") {
    const Bytes cipher = plain.empty() ? Bytes{} : kt::teaEncryptRandom(plain, key);
    return kt::buildRegisterReply(1, 6, 0, kt::regCreationRest(cipher, Bytes{0x0C}, notice));
  }

  kt::TempHome home;
};

// The token decides, not the code: the first row has a code but no token and must still use the
// built-in key.
TEST_F(AccountCreationTest, KeyIsTheCodesDigestWithATokenElseTheKeySetting) {
  struct Row {
    const char* name;
    Bytes token;
    std::optional<std::string> code;
    kt::TeaKey key;
  };
  const Row rows[] = {
      {"no token: the built-in key", {}, "123456", kt::regTextKey("b3f81c6a9d2e4075")},
      {"token and code", {1, 2}, "123456", kt::regKeyOf("123456")},
      {"token without code", {1, 2}, std::nullopt, kt::regKeyOf("")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RegisterCmd_0x6 cmd;
    cmd.tokenData = row.token;
    cmd.msgCode = row.code;
    cmd.userPwd = "pw";
    const auto [body, plain] = open(cmd, row.key);
    EXPECT_EQ(body.token, row.token);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->token, row.token);
    EXPECT_EQ(plain->password, "pw");
    // The reply is read under the same key.
    std::span<const uint8_t> in;
    const Bytes r = reply(row.key, kt::regCreationReplyPlain(Bytes{}, 700001, Bytes{0x5A}, {}));
    in = r;
    // Decoding replaces tokenData with the outer token 0x0C. In the first row, where the request
    // had none, the key must be chosen before that, or the code's digest would be used and the
    // cipher would not open.
    ASSERT_EQ(cmd.decode(in), 0);
    EXPECT_EQ(cmd.llUin, 700001u);
  }

  // The key is a setting with the shipped text as default.
  EXPECT_FALSE(SorvRegisterCipherKey::setCurrent("short"));
  ASSERT_TRUE(SorvRegisterCipherKey::setCurrent("0123456789abcdef"));
  RegisterCmd_0x6 cmd;
  EXPECT_TRUE(open(cmd, kt::regTextKey("0123456789abcdef")).second);
  EXPECT_FALSE(open(cmd, kt::regTextKey("b3f81c6a9d2e4075")).second);
}

// One command is filled step by step, so fields set for an earlier form stay for the later ones.
// Items are compared in order: 15 follows 5 directly, and 8 closes all three forms.
TEST_F(AccountCreationTest, ItemsOfTheThreeForms) {
  const kt::TeaKey key = kt::regTextKey("b3f81c6a9d2e4075");
  RegisterCmd_0x6 cmd;
  cmd.cLang = 2;
  cmd.cForceFlag = 3;
  cmd.userPwd = "pw";
  auto plain = open(cmd, key).second;
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->forceFlag, 3);
  EXPECT_EQ(plain->count, 2);
  EXPECT_EQ(plain->items, (kt::RegItems{{3, {2}}, {8, {1}}}));

  cmd.regAccount = "user@mail.example";
  cmd.appUrl = "vornex1101234567://";
  cmd.dwOpenDevLockFlag = 1;
  cmd.userNick = "奎勒";
  plain = open(cmd, key).second;
  ASSERT_TRUE(plain);
  const kt::RegItems accountForm = {{1, bytes("user@mail.example")},
                                    {3, {2}},
                                    {5, bytes("vornex1101234567://")},
                                    {15, {0, 0, 0, 1}},
                                    {6, bytes("奎勒")},
                                    {8, {1}}};
  EXPECT_EQ(plain->items, accountForm);
  EXPECT_EQ(plain->count, accountForm.size());

  cmd.regAccount = "13800138000";
  cmd.userNick.reset();
  cmd.cSmsVerifyLoginFlag = 1;
  cmd.mGuid = Bytes(16, 0x47);
  cmd.mPassWord = bytes("Ab0pAc0nJb0eUz2t");
  cmd.dwSubAppid = 0x10203;
  cmd.appName = "com.vornex.tolvadex";
  plain = open(cmd, key).second;
  ASSERT_TRUE(plain);
  const kt::RegItems smsVerifyForm = {{1, bytes("13800138000")},
                                      {3, {2}},
                                      {5, bytes("vornex1101234567://")},
                                      {15, {0, 0, 0, 1}},
                                      {9, {1}},
                                      {10, Bytes(16, 0x47)},
                                      {11, bytes("Ab0pAc0nJb0eUz2t")},
                                      {13, {0, 1, 2, 3}},
                                      {14, bytes("com.vornex.tolvadex")},
                                      {8, {1}}};
  EXPECT_EQ(plain->items, smsVerifyForm);
  EXPECT_EQ(plain->count, smsVerifyForm.size());
}

TEST_F(AccountCreationTest, TooLongForItsLengthBytesIsNotSent) {
  RegisterCmd_0x6 cmd;
  // A length byte ends at 255, so 256 would wrap to 0. The 0xEE in `out` shows that a refused
  // encode leaves no partial frame behind.
  cmd.userPwd = std::string(256, 'p');
  Bytes out{0xEE};
  EXPECT_NE(cmd.encode(out), 0);
  EXPECT_EQ(out, Bytes{0xEE});
  // Each piece fits, but the cipher text would pass 255 bytes.
  cmd.userPwd = std::string(200, 'p');
  // 240 bytes of text leave 15 of the 255, too few for the counts, the other items and the
  // padding, so checking each field alone is not enough.
  cmd.userNick = std::string(40, 'n');
  EXPECT_NE(cmd.encode(out), 0);
  EXPECT_EQ(out, Bytes{0xEE});
}

TEST_F(AccountCreationTest, ReplyItemsAndTheSmsVerifyValues) {
  const kt::TeaKey key = kt::regTextKey("b3f81c6a9d2e4075");
  RegisterCmd_0x6 cmd;
  // The reply holds neither phone nor password; the login values stored after decoding take both
  // from these request fields.
  cmd.regAccount = "13800138000";
  cmd.mPassWord = bytes("Ab0pAc0nJb0eUz2t");
  Bytes out;
  ASSERT_EQ(cmd.encode(out), 0);
  // Item 20 matches no field checked here, and decode must step over it to reach the others. Item
  // 12 is an eight-byte number, highest byte first.
  const kt::RegItems items = {{20, {9, 9, 9}},
                              {4, bytes("https://reg.example/mail")},
                              {7, {0x51, 0x52}},
                              {12, kt::regBe64(0x0102030405060708)}};
  const Bytes r = reply(key, kt::regCreationReplyPlain(Bytes{0xAA}, 700002, Bytes{0xF1, 0xF2}, items), "welcome");
  std::span<const uint8_t> in(r);
  ASSERT_EQ(cmd.decode(in), 0);
  EXPECT_EQ(cmd.llUin, 700002u);
  EXPECT_EQ(cmd.freeSigData, Bytes({0xF1, 0xF2}));
  EXPECT_EQ(cmd.jumpEmailUrl, "https://reg.example/mail");
  EXPECT_EQ(cmd.msgValidSig, Bytes({0x51, 0x52}));
  EXPECT_EQ(cmd.ddwMUin, 0x0102030405060708u);
  EXPECT_EQ(cmd.tokenData, Bytes{0x0C});  // the outer token replaces the inner one
  EXPECT_EQ(cmd.noticeInfo, "welcome");

  EXPECT_EQ(sorvelPlatformInfo->ddwSmsVerifyLoginMUin(), 0x0102030405060708u);
  EXPECT_EQ(sorvelPlatformInfo->ddwSmsVerifyLoginUin(), 700002u);
  EXPECT_EQ(sorvelPlatformInfo->SmsVerifyLoginPhone(), "13800138000");
  const auto md5 = kt::testMd5(bytes("Ab0pAc0nJb0eUz2t"));
  EXPECT_EQ(sorvelPlatformInfo->mVerifyLoginPassWordMd5(), Bytes(md5.begin(), md5.end()));
  EXPECT_EQ(sorvelPlatformInfo->cSmsVerifyLoginFlag(), 1);
}

TEST_F(AccountCreationTest, SmsVerifyValuesOnlyFromAWholeReply) {
  const kt::TeaKey key = kt::regTextKey("b3f81c6a9d2e4075");
  const Bytes plain = kt::regCreationReplyPlain(Bytes{}, 700003, Bytes{}, {{12, kt::regBe64(77)}});
  // Item 12, then a notice that runs past the end.
  Bytes r = reply(key, plain, "x");
  // The reply ends with the notice's two length bytes, its one character and the end byte, so this
  // is the low length byte: 1 becomes 64. The frame's own length still matches, so just the notice
  // fails.
  r[r.size() - 3] = 0x40;
  RegisterCmd_0x6 cmd;
  cmd.regAccount = "13800138000";
  Bytes out;
  ASSERT_EQ(cmd.encode(out), 0);
  std::span<const uint8_t> in(r);
  EXPECT_EQ(cmd.decode(in), -1);
  // Item 12 itself was readable, so the values must be held back until the notice has been read
  // too; otherwise a failed reply would leave a login behind.
  EXPECT_EQ(sorvelPlatformInfo->cSmsVerifyLoginFlag(), 0);
  EXPECT_EQ(sorvelPlatformInfo->ddwSmsVerifyLoginMUin(), 0u);
  EXPECT_FALSE(sorvelPlatformInfo->SmsVerifyLoginPhone());
}

TEST_F(AccountCreationTest, ReplyWithoutCipherOrItems) {
  RegisterCmd_0x6 cmd;
  Bytes out;
  ASSERT_EQ(cmd.encode(out), 0);
  // An absent cipher is no error: decode returns 0, leaves the uin at 0 and still takes the
  // notice.
  const Bytes r = reply(kt::regTextKey("b3f81c6a9d2e4075"), Bytes{}, "refused");
  std::span<const uint8_t> in(r);
  ASSERT_EQ(cmd.decode(in), 0);
  EXPECT_EQ(cmd.llUin, 0u);
  // Without item 4 the address is this bare prefix, so a missing address does not show as empty
  // text.
  EXPECT_EQ(cmd.jumpEmailUrl, "http:");
  EXPECT_EQ(cmd.noticeInfo, "refused");
  EXPECT_EQ(sorvelPlatformInfo->cSmsVerifyLoginFlag(), 0);

  // Under another key the part does not decipher.
  const Bytes wrong = reply(kt::regKeyOf("other"), kt::regCreationReplyPlain(Bytes{}, 1, Bytes{}, {}));
  in = wrong;
  EXPECT_EQ(cmd.decode(in), -1);
  // An item 12 too short for its number.
  const Bytes shortItem =
      reply(kt::regTextKey("b3f81c6a9d2e4075"), kt::regCreationReplyPlain(Bytes{}, 1, Bytes{}, {{12, {1, 2}}}));
  in = shortItem;
  EXPECT_EQ(cmd.decode(in), -1);
}

}  // namespace
}  // namespace sorvel::test
