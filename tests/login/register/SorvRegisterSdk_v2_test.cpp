// The second registration flow over a fake carrier: the e-mail form, the uplink text it makes up,
// the SMS-verify registration, its reply table, the one resend after 180 and the activation link.

#include "login/register/SorvRegisterSdk_v2.h"

#include <regex>

#include "tests/login/register/RegisterRecorders.h"
#include "tests/support/login/TestEcdh.h"

namespace sorvel::test {
namespace {

using Method = SorvRegisterDelegate_v2::Method;
using Calls = std::vector<std::string>;

using Recorder = RegisterRecorder_v2;

// The creation request is encrypted under this key when no SMS code or uplink text was set
// earlier, as in the type 4 and e-mail registrations below. Once digits exist, the tests expect
// kt::regKeyOf(digits) instead.
const kt::TeaKey kBuiltInKey = kt::regTextKey("b3f81c6a9d2e4075");

// A test calls a step on the flow, reads the request through last(), feeds the reply with answer
// or answerPart, then compares the delegate's recorded calls as text. The reply's token and the
// shared state carry over to the next step, so the order of steps within a test matters.
class RegisterSdkV2Test : public RegisterFlowTest {
 protected:
  void SetUp() override {
    RegisterFlowTest::SetUp();
    // The null first argument is the login interface. Leaving it out is why the phone request in
    // the uplink test carries a single record, the GUID.
    flow = SorvRegisterSdk_v2::initWithRegSorvelSdk(nullptr, 86, 2, 0x2001, delegate);
  }
  void TearDown() override {
    // This reverses SetUp: the flow was made after the base was set up, so it is released before
    // the base is torn down.
    flow.reset();
    RegisterFlowTest::TearDown();
  }
  void checked(const std::string& account, int type) {
    // An ASSERT inside a helper returns from the helper alone. If the call is refused, no answer
    // is given, but the calling test goes on.
    ASSERT_EQ(flow->registerCheckAccount(account, type), 0);
    answer(0, kt::regNotice(""));
  }
  // The account creation's plain part under `key`.
  std::optional<kt::RegCreationPlain> creationPlain(const kt::TeaKey& key) {
    // The part is unpacked in three layers: body, cipher, plain fields. A failure in either of the
    // first two gives nullopt, so a test's ASSERT_TRUE on the result also covers the choice of
    // key.
    const auto body = kt::parseRegCreationBody(last().body);
    if (!body) return std::nullopt;
    const auto plain = kt::teaChainDecrypt(body->cipher, key);
    if (!plain) return std::nullopt;
    return kt::parseRegCreationPlain(*plain);
  }
  void created(const kt::TeaKey& key, uint64_t uin, const kt::RegItems& items = {}) {
    // The number, the ksid byte 0x4B and the items travel inside the encrypted part, while the
    // token and notice outside it stay empty. Tests look for 0x4B again through ksidForUser, which
    // shows under which account name the reply was stored.
    const Bytes part = kt::regCreationReplyPlain(Bytes{}, uin, Bytes{0x4B}, items);
    answer(0, kt::regCreationRest(kt::teaEncryptRandom(part, key), Bytes{}, ""));
  }

  std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();
  std::shared_ptr<SorvRegisterSdk_v2> flow;
};

TEST_F(RegisterSdkV2Test, EmailFormat) {
  const std::regex pattern("[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,4}");
  const std::pair<const char*, bool> rows[] = {{"user@mail.com", true},
                                               {"a.b_c%d+e-f@x-y.z.info", true},
                                               {"u@d.co", true},
                                               {"u@d..com", true},
                                               {"u@d.c", false},
                                               {"u@d.comme", false},
                                               {"u@d.c0m", false},
                                               {"@d.com", false},
                                               {"u@.com", false},
                                               {"u@com", false},
                                               {"u@@d.com", false},
                                               {"u@d.com ", false},
                                               {"u d@x.com", false},
                                               {"13800138000", false},
                                               {"u@d.com.", false},
                                               {"用户@d.com", false},
                                               {"user@mail.example", false},
                                               {"", false}};
  for (const auto& [row, valid] : rows) {
    SCOPED_TRACE(row);
    EXPECT_EQ(SorvRegisterSdk_v2::checkEmailFormat(row), valid);
    EXPECT_EQ(std::regex_match(row, pattern), valid);
  }
}

TEST_F(RegisterSdkV2Test, AccountCheckForms) {
  // Type 3 takes an e-mail address, so a phone number is turned down with 18 before any request
  // reaches the carrier.
  EXPECT_EQ(flow->registerCheckAccount("13800138000", 3), 18);
  EXPECT_TRUE(carrier().sent().empty());
  EXPECT_EQ(flow->registerCheckAccount("13800138000", 1), 0);
  EXPECT_EQ(last().version, 1);
  EXPECT_EQ(kt::parseRegCheckBody(last().body)->queryType, 1);
  // The type 1 check above gets no answer, so the flow is put back before the type 4 check starts.
  flow->resetRegProcess();
  // Type 4 asks as type 1 and reports by number.
  ASSERT_EQ(flow->registerCheckAccount("13800138000", 4), 0);
  EXPECT_EQ(kt::parseRegCheckBody(last().body)->queryType, 1);
  // Code 0 comes last because every other code is followed by a new check, which gives the next
  // reply a request to answer. The loop thus ends with nothing waiting.
  for (uint8_t code : {2, 1, 3, 0}) {
    answer(code, kt::regNotice("n"));
    if (code != 0) {
      ASSERT_EQ(flow->registerCheckAccount("13800138000", 4), 0);
    }
  }
  // With answersAll off, the recorder hears the shorter failure call, which lacks the middle
  // number: "1 n" where the same code gave "1 1 n" before.
  delegate->answersAll = false;
  ASSERT_EQ(flow->registerCheckAccount("13800138000", 4), 0);
  answer(1, kt::regNotice("n"));
  // The replies map in order: code 2 gives regCheck_secc 0, code 1 gives a failure with 1 1, code
  // 3 a failure with 0 3, and code 0 gives regCheck_secc 1. The last entry is code 1 again in the
  // short form.
  EXPECT_EQ(delegate->calls(), (Calls{"regCheck_secc 0", "regCheck_accountFailed 1 1 n", "regCheck_accountFailed 0 3 n",
                                      "regCheck_secc 1", "regCheck_accountFailed 1 n"}));
  // Type 4: the new number is the account.
  ASSERT_EQ(flow->registerGetAccount("pw"), 0);
  created(kBuiltInKey, 700004);
  EXPECT_EQ(delegate->calls().back(), "regGetAcctount_secc 700004 700004 pw");
  EXPECT_EQ(sorvelPlatformInfo->ksidForUser("700004"), Bytes{0x4B});
}

TEST_F(RegisterSdkV2Test, UplinkTextIsOursAndKeysTheProofAndTheCreation) {
  checked("13800138000", 1);
  ASSERT_EQ(flow->registerSubmitPhoneNo("13800138000", "奎勒", "1.0"), 0);
  const auto phone = kt::parseRegPhoneBody(last().body, true);
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->appName, "奎勒");
  // Without a login interface only the GUID goes along.
  ASSERT_EQ(phone->records.size(), 1u);
  EXPECT_EQ(phone->records[0], (std::pair<uint8_t, Bytes>{4, sorvelPlatformInfo->guid()}));
  // Code 2 asks the user to send a text to 10690000. The reply's own "server text" is not what the
  // delegate gets: the flow makes up six digits, and these later key both the proof and the
  // creation. The token 0x70 goes into the proof.
  answerPart(2, kt::regPart2("10690000", "server text"), {0x70});
  const std::string digits = delegate->upSmsText;
  ASSERT_EQ(digits.size(), 6u);
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), ::isdigit));
  EXPECT_EQ(SorvRegisterShared::snapshot().userCode, digits);
  EXPECT_EQ(state(), SorvRegisterState::kUpSms);

  ASSERT_EQ(flow->registerCheckUpSmsState("13800138000"), 0);
  auto proof = kt::parseRegProofBody(last().body, true);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(kt::regProofHolds(proof->cipher, Bytes{0x70}, digits));
  // Code 4 means the text has not arrived yet. The delegate hears the two times, and the check can
  // be asked again with the same digits and token.
  answerPart(4, kt::regTimes(15, 300), {0x70});
  ASSERT_EQ(flow->registerCheckUpSmsState("13800138000"), 0);
  proof = kt::parseRegProofBody(last().body, true);
  EXPECT_TRUE(kt::regProofHolds(proof->cipher, Bytes{0x70}, digits));
  // The success reply brings a new token, 0x71, and the creation must carry that one and not the
  // 0x70 used for the proofs.
  answerPart(0, kt::regPart0(0, ""), {0x71});

  // Both settings have to be made before registerGetAccount, whose request carries them: the URL
  // as item 5, the flag as the force flag.
  flow->setAppUrl("vornex1101234567://");
  flow->setRegDevLockFlag(1);
  ASSERT_EQ(flow->registerGetAccount("Pass-2"), 0);
  const auto plain = creationPlain(kt::regKeyOf(digits));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->token, Bytes{0x71});
  EXPECT_EQ(plain->forceFlag, 1);
  // Items 5 and 15 are checked by position, so this test also fixes their order in the request.
  // The SMS-verify test looks items up by type instead.
  EXPECT_EQ(plain->items[2],
            (std::pair<uint8_t, Bytes>{
                5, {'v', 'o', 'r', 'n', 'e', 'x', '1', '1', '0', '1', '2', '3', '4', '5', '6', '7', ':', '/', '/'}}));
  EXPECT_EQ(plain->items[3], (std::pair<uint8_t, Bytes>{15, {0, 0, 0, 1}}));
  created(kt::regKeyOf(digits), 700005, {{7, {0x51, 0x52, 0x53}}});
  // The 3 after regPhoneNoActivation_secc matches the three bytes of item 7. The SMS-verify test
  // sends one byte there and hears 1.
  EXPECT_EQ(delegate->calls(), (Calls{"regCheck_secc 1", "regReqSmsCode_needUpSms 10690000",
                                      "regCheckUpSms_notRecv 15 300", "regCheckUpSms_secc",
                                      "regGetAcctount_secc 13800138000 700005 Pass-2", "regPhoneNoActivation_secc 3"}));
  // The ksid is stored under the phone number the user registered with, not under the new number
  // 700005 as it would be for type 4.
  EXPECT_EQ(sorvelPlatformInfo->ksidForUser("13800138000"), Bytes{0x4B});
}

TEST_F(RegisterSdkV2Test, RepliesByCommandAndCode) {
  struct Row {
    const char* name;
    std::function<int32_t()> step;
    uint8_t code;
    Bytes rest;
    const char* heard;
  };
  const Bytes withJump = kt::regPartRest(kt::regPart3("https://reg.example"), Bytes{0x70}, "n");
  const Bytes noPart = kt::regPartRest(Bytes{}, Bytes{0x70}, "n");
  // The SMS code's reply holds just a token and a notice, with no part in front. That is why its
  // code 3 row reports the jump URL as (none), while the phone and uplink rows with code 3 have
  // one.
  const Bytes codeRest = kt::regCat({kt::regBytes8(Bytes{0x70}), kt::regNotice("n")});
  auto phone = [&] { return flow->registerSubmitPhoneNo("13800138000", "a", "1"); };
  auto resend = [&] { return flow->registerResendSms(); };
  auto sms = [&] { return flow->registerSubmitSmsCode("1"); };
  auto up = [&] {
    // The row before has left the flow idle, so the state an uplink check starts from is set by
    // hand.
    SorvRegisterShared::with([](SorvRegisterState& s) { s.iRegState = SorvRegisterState::kUpSms; });
    return flow->registerCheckUpSmsState("13800138000");
  };
  // Codes 9 and 7 stand for those without a row of their own in the reply table and end in
  // regFailed 16. Code 5 with an empty part still reports its times, as 0 0.
  const Row rows[] = {
      {"phone 0", phone, 0, kt::regPartRest(kt::regPart0(0, "sent"), Bytes{0x70}, "n"), "regReqSmsCode_secc sent"},
      {"phone 3", phone, 3, withJump, "regReqFailed_jumpUrl https://reg.example n"},
      {"phone 5 without times", phone, 5, noPart, "regReqSmsCode_nextResentTime 0 0"},
      {"phone 9", phone, 9, noPart, "regFailed 16 n"},
      {"resend 5", resend, 5, kt::regPartRest(kt::regTimes(60, 600), Bytes{0x70}, "n"),
       "regReqSmsCode_nextResentTime 60 600"},
      {"up-SMS 118", up, 118, noPart, "regCheckUpSms_codeFailed n"},
      {"up-SMS 3", up, 3, withJump, "regReqFailed_jumpUrl https://reg.example n"},
      {"code 0", sms, 0, codeRest, "regCheckSmsCode_secc"},
      {"code 118", sms, 118, codeRest, "regCheckSmsCode_codeFailed n"},
      {"code 3", sms, 3, codeRest, "regReqFailed_jumpUrl (none) n"},
      {"code 7", sms, 7, codeRest, "regFailed 16 n"},
  };
  // A token first.
  ASSERT_EQ(flow->registerSubmitPhoneNo("13800138000", "a", "1"), 0);
  answerPart(0, kt::regPart0(0, ""), {0x70});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing here lets the comparison below demand exactly one call for each row. The idle state
    // checked at the end of a row is also what lets the next row's step start.
    delegate->clear();
    ASSERT_EQ(row.step(), 0);
    answer(row.code, row.rest);
    EXPECT_EQ(delegate->calls(), Calls{row.heard});
    EXPECT_EQ(state(), SorvRegisterState::kIdle);
  }
  // The short form when the delegate does not take the notice.
  delegate->answersAll = false;
  delegate->clear();
  ASSERT_EQ(phone(), 0);
  answer(3, withJump);
  EXPECT_EQ(delegate->calls(), Calls{"regReqFailed_jumpUrl https://reg.example"});
}

TEST_F(RegisterSdkV2Test, OneResendAfterTheKeyAgreementIsRefused) {
  ASSERT_EQ(flow->registerSubmitPhoneNo("13800138000", "a", "1"), 0);
  answerPart(2, kt::regPart2("10690000", "x"), {0x70});
  ASSERT_EQ(flow->registerCheckUpSmsState("13800138000"), 0);
  const Bytes first = carrier().sent().back();
  // The resend goes from inside the outcome, before the delegate hears anything.
  carrier().fail(180);
  // The three requests are the phone number, the proof and the proof's resend.
  ASSERT_EQ(sentCount(), 3u);
  const auto again = kt::parseRegProofBody(last().body, true);
  ASSERT_TRUE(again);
  // The repeated proof must still hold for the same token and the same digits, since the user may
  // already have sent that text.
  EXPECT_TRUE(kt::regProofHolds(again->cipher, Bytes{0x70}, delegate->upSmsText));
  EXPECT_EQ(state(), SorvRegisterState::kUpSms);
  // The state is held for the resend: nothing else goes out meanwhile.
  EXPECT_EQ(flow->registerResendSms(), 6);
  // A second 180 for the same step is not answered with another request: the count stays at 3, and
  // the delegate hears failure 16.
  failTransfer(180);
  EXPECT_EQ(sentCount(), 3u);
  EXPECT_EQ(delegate->calls().back(), "regFailed 16 (none)");
  EXPECT_EQ(state(), SorvRegisterState::kIdle);

  // The carrier's own failures: 18 and 1 are the network, anything else 16.
  for (auto [result, heard] : {std::pair{18, "regFailed 1 m"}, {1, "regFailed 1 m"}, {16, "regFailed 16 m"}}) {
    // Each failure leaves the flow idle, so a new request has to go out before the next result can
    // be delivered.
    ASSERT_EQ(flow->registerResendSms(), 0);
    failTransfer(result, "m");
    EXPECT_EQ(delegate->calls().back(), heard);
  }
  // A resend the carrier refuses ends idle, reported.
  ASSERT_EQ(flow->registerResendSms(), 0);
  // The result is queued after registerResendSms has sent its own request, so the 18 meets the
  // automatic resend that the 180 sets off. Queued earlier, it would refuse the first request
  // instead.
  carrier().results.push_back(18);
  failTransfer(180);
  EXPECT_EQ(delegate->calls().back(), "regFailed 1 (none)");
  EXPECT_EQ(state(), SorvRegisterState::kIdle);
  EXPECT_EQ(flow->registerResendSms(), 0);
}

TEST_F(RegisterSdkV2Test, EveryCommandIsResentInItsOwnForm) {
  checked("13800138000", 1);
  struct Row {
    const char* name;
    std::function<int32_t()> step;
    uint16_t command;
  };
  // The order of the rows matters: the code row stores 482913, which then keys the creation in the
  // row after it. That key is checked once the loop is done.
  const Row rows[] = {
      {"check", [&] { return flow->registerCheckAccount("13800138000", 1); }, 7},
      {"phone", [&] { return flow->registerSubmitPhoneNo("13800138000", "a", "1"); }, 0xa},
      {"code", [&] { return flow->registerSubmitSmsCode("482913"); }, 5},
      {"creation", [&] { return flow->registerGetAccount("pw"); }, 6},
  };
  ASSERT_EQ(flow->registerSubmitPhoneNo("13800138000", "a", "1"), 0);
  answerPart(0, kt::regPart0(0, ""), {0x70});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.step(), 0);
    // The request is copied before the failure, because after it the carrier's last entry is the
    // resend.
    const Bytes first = carrier().sent().back();
    carrier().fail(180);
    const Bytes resent = carrier().sent().back();
    const auto a = kt::parseRegisterRequest(first), b = kt::parseRegisterRequest(resent);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->command, row.command);
    // Bodies without a cipher text (whose padding is fresh each time) go again byte for byte.
    if (row.command == 7 || row.command == 0xa) {
      EXPECT_EQ(a->body, b->body);
    }
    // Every command reads a different reply layout, so each gets an empty success in its own form.
    // This closes the step and frees the flow for the next row.
    const Bytes rest = row.command == 7   ? kt::regNotice("")
                       : row.command == 5 ? kt::regCat({kt::regBytes8(Bytes{0x70}), kt::regNotice("")})
                       : row.command == 6 ? kt::regCreationRest(Bytes{}, Bytes{0x70}, "")
                                          : kt::regPartRest(Bytes{}, Bytes{0x70}, "");
    answer(0, rest);
  }
  // The creation went again under the same code's key, with the saved password.
  const auto plain = creationPlain(kt::regKeyOf("482913"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->password, "pw");
}

TEST_F(RegisterSdkV2Test, SmsVerifyRegistration) {
  checked("13800138000", 1);
  ASSERT_EQ(flow->registerSubmitPhoneNo("13800138000", "a", "1"), 0);
  answerPart(0, kt::regPart0(0, ""), {0x70});
  ASSERT_EQ(flow->registerSubmitSmsCode("482913"), 0);
  answer(0, kt::regCat({kt::regBytes8(Bytes{0x71}), kt::regNotice("")}));
  // The mapping is put in first so that its removal can be seen.
  ASSERT_TRUE(sorvelPlatformInfo->setNameToConfig("13800138000", 123));

  // The phone's name mapping goes before the package does, so the login that follows asks for it
  // again, even one started from the reply's callback before this call returns.
  std::optional<bool> mappedAtSend;
  carrier().onSend = [&] { mappedAtSend = sorvelPlatformInfo->nameDictionary().contains("13800138000"); };
  ASSERT_EQ(flow->registerGetSmsVerifyLoginAccount(0x10203), 0);
  // The hook is taken off because the resend further down would run it again and overwrite what
  // was seen at the first send.
  carrier().onSend = nullptr;
  EXPECT_EQ(mappedAtSend, false);
  EXPECT_FALSE(sorvelPlatformInfo->nameDictionary().contains("13800138000"));
  auto plain = creationPlain(kt::regKeyOf("482913"));
  ASSERT_TRUE(plain);
  // The ordinary password field stays empty in this form. A made-up password of 16 letters and
  // digits goes as item 11 instead.
  EXPECT_EQ(plain->password, "");
  std::map<uint8_t, Bytes> items(plain->items.begin(), plain->items.end());
  EXPECT_EQ(items[9], Bytes{1});
  EXPECT_EQ(items[10], sorvelPlatformInfo->guid());
  EXPECT_EQ(items[13], kt::regBe32(0x10203));
  const Bytes firstPassword = items[11];
  ASSERT_EQ(firstPassword.size(), 16u);
  EXPECT_TRUE(std::all_of(firstPassword.begin(), firstPassword.end(), ::isalnum));

  // Refused key agreement: again as an SMS-verify creation for the same sub-app.
  carrier().fail(180);
  plain = creationPlain(kt::regKeyOf("482913"));
  ASSERT_TRUE(plain);
  items = std::map<uint8_t, Bytes>(plain->items.begin(), plain->items.end());
  EXPECT_EQ(items[9], Bytes{1});
  EXPECT_EQ(items[13], kt::regBe32(0x10203));
  // The password is read again from the resent request, since that is the one the reply answers.
  // The MD5 kept for the login must match this one, and the test does not require it to equal the
  // first.
  const Bytes password = items[11];

  // Item 12 carries 900006 as eight big-endian bytes and ends up as the MUin, apart from the
  // account's own number 700006.
  created(kt::regKeyOf("482913"), 700006, {{12, kt::regBe64(900006)}, {7, {0x51}}});
  EXPECT_EQ(sorvelPlatformInfo->cSmsVerifyLoginFlag(), 1);
  EXPECT_EQ(sorvelPlatformInfo->ddwSmsVerifyLoginUin(), 700006u);
  EXPECT_EQ(sorvelPlatformInfo->ddwSmsVerifyLoginMUin(), 900006u);
  EXPECT_EQ(sorvelPlatformInfo->SmsVerifyLoginPhone(), "13800138000");
  const auto md5 = kt::testMd5(password);
  EXPECT_EQ(sorvelPlatformInfo->mVerifyLoginPassWordMd5(), Bytes(md5.begin(), md5.end()));
  EXPECT_EQ(delegate->calls(), (Calls{"regCheck_secc 1", "regReqSmsCode_secc ", "regCheckSmsCode_secc",
                                      "regGetAcctount_secc 13800138000 700006 ", "regPhoneNoActivation_secc 1"}));
}

TEST_F(RegisterSdkV2Test, EmailRegistrationAndItsActivationLink) {
  const std::string email = "user@mail.com";
  checked(email, 3);
  // No token: the built-in key.
  ASSERT_EQ(flow->registerGetAccount("Pass-3"), 0);
  EXPECT_TRUE(kt::parseRegCreationBody(last().body)->token.empty());
  ASSERT_TRUE(creationPlain(kBuiltInKey));
  // Before the reply the link is not taken.
  EXPECT_FALSE(flow->registerEmailHandleOpenURL("vornex1101234567://reg_end?uin=700007&email=" + email));
  // Item 4 holds the activation link. The delegate is told of the link first, and the account
  // itself is reported later, when the matching URL is opened.
  created(kBuiltInKey, 700007, {{4, {'h', 't', 't', 'p', 's', ':', '/', '/', 'm'}}});
  EXPECT_EQ(delegate->calls().back(), "regEmailActivation_secc https://m");
  EXPECT_EQ(sorvelPlatformInfo->ksidForUser(email), Bytes{0x4B});

  struct Row {
    std::string url;
    bool taken;
  };
  const Row rows[] = {
      {"vornex1101234567://other?uin=700007&email=user@mail.com", false},
      {"vornex1101234567://reg_end?uin=700007", false},
      {"vornex1101234567://reg_end?email=user@mail.com", false},
      {"vornex1101234567://reg_end?uin=700007&email=thief@mail.com", false},
      {"vornex1101234567://reg_end?uin=700008&email=user@mail.com", false},
      {"vornex1101234567://reg_end?uin=7o7&email=user@mail.com", false},
      {"otherapp://reg_end?uin=700007&email=user@mail.com", false},
      {"vornex1101234567://reg_end?uin=700007&email=%zz", false},
      {"vornex1101234567://reg_end?email=x@y.zz&uin=700007&email=user%40mail.com", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(flow->registerEmailHandleOpenURL(row.url), row.taken);
  }
  // The account is reported through the main queue, so the queue has to run before the delegate's
  // last call is read.
  platform::MainQueue::runUntilIdle();
  EXPECT_EQ(delegate->calls().back(), "regGetAcctount_secc user@mail.com 700007 Pass-3");
  EXPECT_EQ(state(), SorvRegisterState::kIdle);
}

}  // namespace
}  // namespace sorvel::test
