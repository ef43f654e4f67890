// The phone and SMS commands: their bodies as the server's codec reads them, their proofs, the
// reply parts by code, and the length limits.

#include "login/register/RegisterCmds.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/login/core/QuietLogTest.h"
#include "tests/support/login/RegisterCodec.h"

namespace sorvel::test {
namespace {

namespace kt = kuile::test;
using Bytes = std::vector<uint8_t>;

// Exercises the phone and SMS registration commands in both directions. For requests, a test fills
// a command's fields, encodes it and reads the body with the server-side codec; a value too big
// for its length or tag byte must make encode fail and leave the output alone. For replies, a
// table pairs a command with a reply code and states whether decode accepts it and which fields it
// then fills. Each test makes its own commands, so no state passes between tests.
class RegisterCmdsTest : public QuietLogTest {};

// If the parse fails, a default request is returned, so the caller's comparisons fail in the
// ordinary way instead of reading an empty optional.
kt::RegisterRequest requestOf(const RegisterCmd& cmd) {
  Bytes out;
  EXPECT_EQ(cmd.encode(out), 0);
  auto request = kt::parseRegisterRequest(out);
  EXPECT_TRUE(request);
  return request.value_or(kt::RegisterRequest{});
}

TEST_F(RegisterCmdsTest, AccountCheckExample) {
  RegisterCmd_0x7 cmd;
  cmd.cQueryType = 1;
  cmd.queryStr = "13800138000";
  cmd.dwAppid = 1;
  Bytes out;
  ASSERT_EQ(cmd.encode(out), 0);
  // The length 0x1E is 30: 13 bytes of frame and 17 of body, which are the query type, a length
  // byte of 11, the 11 digits and the four-byte app id.
  const Bytes expected = {0x02, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x07, 0x04, 0,   0,   0, 0, 0x01, 0x0B, '1',
                          '3',  '8',  '0',  '0',  '1',  '3',  '8',  '0',  '0', '0', 0, 0, 0,    1,    0x03};
  EXPECT_EQ(out, expected);
}

TEST_F(RegisterCmdsTest, ResendAndPictureBodies) {
  RegisterCmd_0x4 resend;
  resend.tokenData = {1, 2, 3, 4};
  Bytes out;
  ASSERT_EQ(resend.encode(out), 0);
  // 18 is the 13-byte empty frame plus one length byte and four token bytes.
  EXPECT_EQ(out.size(), 18u);
  EXPECT_EQ(requestOf(resend).body, Bytes({4, 1, 2, 3, 4}));

  RegisterCmd_0x2 picture;
  picture.cType = 2;
  picture.tokenData = {9};
  picture.verifyCode = "abcd";
  const auto body = kt::parseRegPictureBody(requestOf(picture).body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->type, 2);
  EXPECT_EQ(body->token, Bytes{9});
  EXPECT_EQ(body->answer, "abcd");
  EXPECT_TRUE(body->pictureSig.empty());
  // The empty signature is its two length bytes and nothing after them.
  const Bytes raw = requestOf(picture).body;
  EXPECT_EQ(Bytes(raw.end() - 2, raw.end()), Bytes({0, 0}));
}

TEST_F(RegisterCmdsTest, PhoneSubmissionWithAndWithoutRecords) {
  RegisterCmd_0xa cmd;
  cmd.wVer = 1;
  cmd.phoneNo = "13800138000";
  cmd.osVer = "6.1";
  cmd.appName = "com.vornex.tolvadex";
  cmd.appVer = "1.0";
  cmd.cCountry = 86;
  cmd.cLang = 2;
  cmd.cSigType = 3;
  cmd.dwAppid = 0x1234;
  auto request = requestOf(cmd);
  EXPECT_EQ(request.version, 1);
  EXPECT_EQ(request.command, 0xa);
  auto body = kt::parseRegPhoneBody(request.body, true);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->phone, "13800138000");
  EXPECT_EQ(body->fixedByte, 4);
  EXPECT_EQ(body->osVer, "6.1");
  EXPECT_EQ(body->appName, "com.vornex.tolvadex");
  EXPECT_EQ(body->appVer, "1.0");
  EXPECT_EQ(body->country, 86);
  EXPECT_EQ(body->lang, 2);
  EXPECT_EQ(body->sigType, 3);
  EXPECT_EQ(body->appId, 0x1234u);
  EXPECT_EQ(body->imei, "");
  EXPECT_EQ(body->recordCount, 0);

  // The tags are set as 4, 2, 3 but must go out as 2, 3, 4, and a repeated tag keeps its latest
  // value. Tag 5 with no value adds no record, so the count is 3.
  cmd.setTlv(4, Bytes(16, 0xAB));
  cmd.setTlv(2, Bytes{'1', '0'});
  cmd.setTlv(3, Bytes{0x11});
  cmd.setTlv(3, Bytes{0x22});   // replaces
  cmd.setTlv(5, std::nullopt);  // changes nothing
  body = kt::parseRegPhoneBody(requestOf(cmd).body, true);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->recordCount, 3);
  EXPECT_EQ(body->records, (kt::RegItems{{2, {'1', '0'}}, {3, {0x22}}, {4, Bytes(16, 0xAB)}}));

  // The first flow's command has no records.
  RegisterCmd_0x1 plain;
  plain.phoneNo = "13800138000";
  EXPECT_TRUE(kt::parseRegPhoneBody(requestOf(plain).body, false));

  // A tag that does not fit its byte is not sent.
  cmd.setTlv(256, Bytes{1});
  Bytes out{0xEE};
  // The refusal comes from encode; cut down to one byte, tag 256 would go out as 0.
  EXPECT_NE(cmd.encode(out), 0);
  EXPECT_EQ(out, Bytes{0xEE});
}

TEST_F(RegisterCmdsTest, ProofsDecipherToTheTokenUnderTheCodesDigest) {
  const Bytes token = {0x10, 0x20, 0x30};
  RegisterCmd_0x5 code;
  code.tokenData = token;
  code.msgCode = "482913";
  auto body = kt::parseRegProofBody(requestOf(code).body, true);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->token, token);
  // The token goes out in clear beside its encryption under the code's digest, so the server can
  // check the code although the code itself is not sent.
  EXPECT_TRUE(kt::regProofHolds(body->cipher, token, "482913"));
  EXPECT_FALSE(kt::regProofHolds(body->cipher, token, "482914"));

  // In version 1 the key comes from upSmsMsg. The phone is set here too, but is looked for just in
  // the version 0 body further down.
  RegisterCmd_0x3 upSms;
  upSms.wVer = 1;
  upSms.tokenData = token;
  upSms.upSmsMsg = "605118";
  upSms.phoneNo = "13800138000";
  body = kt::parseRegProofBody(requestOf(upSms).body, true);
  ASSERT_TRUE(body);
  EXPECT_TRUE(kt::regProofHolds(body->cipher, token, "605118"));

  // Version 0 sends the phone instead.
  upSms.wVer = 0;
  body = kt::parseRegProofBody(requestOf(upSms).body, false);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->phone, "13800138000");
}

TEST_F(RegisterCmdsTest, FieldsLongerThanTheirLengthByteAreNotSent) {
  const std::string long256(256, '9');
  struct Row {
    const char* name;
    // Each row is made once at the longest length that fits and once a single unit longer, such as
    // 255 and 256 characters, so a limit that is off by one in either direction is caught.
    std::function<std::unique_ptr<RegisterCmd>(bool tooLong)> make;
  };
  const Row rows[] = {
      {"account",
       [&](bool l) {
         auto c = std::make_unique<RegisterCmd_0x7>();
         c->queryStr = l ? long256 : long256.substr(1);
         return c;
       }},
      {"phone",
       [&](bool l) {
         auto c = std::make_unique<RegisterCmd_0x1>();
         c->phoneNo = l ? long256 : long256.substr(1);
         return c;
       }},
      {"picture answer",
       [&](bool l) {
         auto c = std::make_unique<RegisterCmd_0x2>();
         c->verifyCode = l ? long256 : long256.substr(1);
         return c;
       }},
      {"token of a resend",
       [&](bool l) {
         auto c = std::make_unique<RegisterCmd_0x4>();
         c->tokenData = Bytes(l ? 256 : 255, 1);
         return c;
       }},
      // The proof's cipher grows by 10 to 17 bytes: a token of 237 bytes is the most it holds.
      {"token of an SMS code",
       [&](bool l) {
         auto c = std::make_unique<RegisterCmd_0x5>();
         c->tokenData = Bytes(l ? 238 : 237, 1);
         c->msgCode = "1";
         return c;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes out;
    EXPECT_EQ(row.make(false)->encode(out), 0);
    // The 0xEE marker would reveal a partial frame left in the caller's buffer by a refused
    // command.
    Bytes refused{0xEE};
    EXPECT_NE(row.make(true)->encode(refused), 0);
    EXPECT_EQ(refused, Bytes{0xEE});
  }
}

// Replies with a part: which code each command reads, and what it gives.
TEST_F(RegisterCmdsTest, ReplyPartsByCode) {
  const Bytes token = {7, 7};
  auto reply = [&](uint16_t command, uint8_t code, const Bytes& part) {
    // The token and notice follow the part, so if decode took the wrong number of bytes for the
    // part, the token and notice compared in the loop would come out wrong.
    return kt::buildRegisterReply(0, command, code, kt::regPartRest(part, token, "note"));
  };
  struct Row {
    const char* name;
    std::function<std::unique_ptr<RegisterPartCmd>()> make;
    Bytes reply;
    bool reads;
    std::function<void(const RegisterPartCmd&)> check;
  };
  auto make1 = [] { return std::make_unique<RegisterCmd_0x1>(); };
  auto make2 = [] { return std::make_unique<RegisterCmd_0x2>(); };
  auto make3 = [] { return std::make_unique<RegisterCmd_0x3>(); };
  auto make4 = [] { return std::make_unique<RegisterCmd_0x4>(); };
  // A code's meaning depends on the command: 4 brings times to the up-SMS check, comes without a
  // part for the phone submission and is refused by the resend, whose times come with 5. Likewise
  // 255 is skipped by the picture command and refused by the phone submission.
  const Row rows[] = {
      {"0: verify result and return text", make1, reply(1, 0, kt::regPart0(0x01020304, "sent")), true,
       [](const RegisterPartCmd& c) {
         EXPECT_EQ(c.dwVerifyRst, 0x01020304u);
         EXPECT_EQ(c.returnInfo, "sent");
       }},
      {"1: picture", make1, reply(1, 1, kt::regPart1(Bytes{0x89, 'P'}, Bytes{'s', 'g'})), true,
       [](const RegisterPartCmd& c) {
         EXPECT_EQ(c.picData, Bytes({0x89, 'P'}));
         EXPECT_EQ(c.picSigData, Bytes({'s', 'g'}));
       }},
      {"2: uplink SMS", make4, reply(4, 2, kt::regPart2("10690000", "REG")), true,
       [](const RegisterPartCmd& c) {
         EXPECT_EQ(c.upSmsNo, "10690000");
         EXPECT_EQ(c.upSmsMsg, "REG");
       }},
      {"3: web address", make2, reply(2, 3, kt::regPart3("https://reg.example/x")), true,
       [](const RegisterPartCmd& c) { EXPECT_EQ(c.jumpUrl, "https://reg.example/x"); }},
      {"4 to the up-SMS check: times", make3, reply(3, 4, kt::regTimes(30, 600)), true,
       [](const RegisterPartCmd& c) {
         // The cast holds because this row's factory makes a RegisterCmd_0x3; pairing the check
         // with another factory would make it invalid.
         EXPECT_EQ(static_cast<const RegisterCmd_0x3&>(c).wNextCheckTime, 30);
         EXPECT_EQ(static_cast<const RegisterCmd_0x3&>(c).wTotalTimeOver, 600);
       }},
      {"4 to the resend: unknown", make4, reply(4, 4, kt::regTimes(30, 600)), false, nullptr},
      {"5 to the resend: times", make4, reply(4, 5, kt::regTimes(60, 300)), true,
       [](const RegisterPartCmd& c) {
         EXPECT_EQ(static_cast<const RegisterCmd_0x4&>(c).wNextResendTime, 60);
         EXPECT_EQ(static_cast<const RegisterCmd_0x4&>(c).wTotalTimeOver, 300);
       }},
      {"4 without a part", make1, reply(1, 4, Bytes{}), true,
       [](const RegisterPartCmd& c) { EXPECT_EQ(c.cReplayCode, 4); }},
      {"255 skipped", make2, reply(2, 255, kt::regBytes16(Bytes{1, 2, 3})), true, nullptr},
      {"255 to the phone: unknown", make1, reply(1, 255, kt::regBytes16(Bytes{1})), false, nullptr},
      {"unknown code with a part", make1, reply(1, 9, Bytes{0, 0}), false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new command for each row keeps values from an earlier reply from standing in for a field
    // this one failed to fill.
    auto cmd = row.make();
    std::span<const uint8_t> in(row.reply);
    ASSERT_EQ(cmd->decode(in), row.reads ? 0 : -1);
    // A failed decode can leave some fields already filled, so none are compared after a refusal.
    if (!row.reads) continue;
    EXPECT_EQ(cmd->tokenData, token);
    EXPECT_EQ(cmd->noticeInfo, "note");
    if (row.check) row.check(*cmd);
  }
}

}  // namespace
}  // namespace sorvel::test
