// Registrations end to end: both flows over the real transfer carrier to the test login server on
// loopback, whose registration role reads every package with the test side's codec, "sends" the
// SMS, checks the proofs and creates the accounts. The delegates hear the outcomes on the main queue.

#include <gtest/gtest.h>

#include <chrono>

#include "login/register/SorvRegisterSdk.h"
#include "login/register/SorvRegisterSdk_v2.h"
#include "login/transport/SorvTransportSettings.h"
#include "tests/login/register/RegisterRecorders.h"
#include "tests/login/sdk/SdkFixture.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/peers/login_server/RegisterRole.h"
#include "tests/support/login/TlvList.h"

namespace sorvel::test {
namespace {

using kuile::test::LoginReply;
using kuile::test::LoginServerPeer;
using kuile::test::LoginTestAccount;
using kuile::test::RegisterRole;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// Given to the flows and to the sign-ins. The transfer envelope around a registration package
// carries app id 0 instead, which the first test checks.
constexpr uint32_t kAppId = 0x2001;
const std::string kPhone = "13800138000";

// Runs one flow per test against the loopback server: first() or second() creates it, a step is
// requested, and heard() takes the resulting message. Both flows work on the static state of
// SorvRegisterShared, so TearDown has to clear it between tests.
class RegistrationE2E : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    auto settings = SorvTransportSettings::builtIn();
    // The peer serves both roles on one port, so the HTTP and the transfer port get the same
    // value. The sign-in server is set separately below, through the SDK object.
    settings.httpPort = server.port();
    settings.transferPort = server.port();
    ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    onQueue(api,
            [&] { EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("127.0.0.1"), server.port())); });
  }
  void TearDown() override {
    // The flows go before the SDK object they were created with, and the shared state is reset
    // between the two. The transport settings are static as well, so they are cleared at the end
    // rather than left pointing at this test's port.
    flow.reset();
    flow2.reset();
    SorvRegisterShared::resetForTesting();
    api.reset();
    SdkTest::TearDown();
    SorvTransportSettings::setCurrent(std::nullopt);
  }
  void first() { flow = SorvRegisterSdk::initWithRegSorvelSdk(api, 86, 2, kAppId, delegate); }
  void second() {
    flow2 = SorvRegisterSdk_v2::initWithRegSorvelSdk(api, 86, 2, kAppId, delegate2);
    // Activation links must come back under this scheme; the email test shows one with another
    // scheme being refused.
    flow2->setAppUrl("vornex1101234567://");
  }
  // Waits for the delegate's next message.
  template <class Recorder>
  std::string heard(Recorder& d) {
    // seenCalls is the number of messages already taken, so messages that arrive together are
    // still handed out singly: with 2 taken and 4 logged, this returns calls[2] and leaves
    // calls[3] for the next call. One counter serves both recorders, so a test should listen to
    // only one of them.
    const std::size_t before = seenCalls;
    EXPECT_TRUE(drainUntil([&] { return d.calls().size() > before; })) << "nothing heard";
    const auto calls = d.calls();
    // After a timeout the expectation above has already failed; returning here avoids indexing
    // past the end and leaves the counter where it was.
    if (calls.size() <= before) return "";
    seenCalls = before + 1;
    return calls[before];
  }
  static int32_t state() { return SorvRegisterShared::snapshot().iRegState; }
  // The transfer's refusal of the key agreement, with the server's back-signature.
  static LoginReply refused(const Bytes& backSig) {
    // Code 180 makes the carrier try again, and the bytes in record 0x172 are expected back as
    // backSig in that second request.
    LoginReply r = LoginReply::withCode(180);
    r.records = {kuile::test::tlvBytes(0x172, backSig)};
    return r;
  }

  LoginServerPeer server;
  // Built from server, so it must stay declared after it; destruction runs in reverse and removes
  // the role first.
  RegisterRole role{server};
  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<RegisterRecorder> delegate = std::make_shared<RegisterRecorder>();
  std::shared_ptr<RegisterRecorder_v2> delegate2 = std::make_shared<RegisterRecorder_v2>();
  std::shared_ptr<SorvRegisterSdk> flow;
  std::shared_ptr<SorvRegisterSdk_v2> flow2;
  std::size_t seenCalls = 0;
};

TEST_F(RegistrationE2E, DownlinkSmsInTheFirstFlow) {
  first();
  ASSERT_EQ(flow->registerCheckAccount("", 0), 0);
  EXPECT_EQ(heard(*delegate), "regStep0_secc");
  ASSERT_EQ(flow->registerSubmitPhoneNo(kPhone, "", "1.0"), 0);
  EXPECT_EQ(heard(*delegate), "regStep1_secc 短信已发送");
  // A wrong code does not end the registration: the same step is accepted again below without a
  // new phone submission.
  ASSERT_EQ(flow->registerSubmitSmsCode("000000"), 0);
  EXPECT_EQ(heard(*delegate), "regStep2_codeFailed 验证码错误");
  ASSERT_EQ(flow->registerSubmitSmsCode(role.options().smsCode), 0);
  EXPECT_EQ(heard(*delegate), "regStep2_secc");
  ASSERT_EQ(flow->registerGetAccount("Pass-1"), 0);
  EXPECT_EQ(heard(*delegate), "regStep3_secc 700001 Pass-1");

  const auto made = role.created();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].password, "Pass-1");
  EXPECT_TRUE(made[0].keyedByCode);
  EXPECT_EQ(made[0].count, made[0].items);
  // The signature that came with the new number is stored on the device under that number, not
  // under the phone.
  EXPECT_EQ(sorvelPlatformInfo->ksidForUser("700001"), made[0].freeSig);
  EXPECT_TRUE(delegate->allOnMain());
  // Every package went without an account, under the agreed key, as role 95 with app id 0.
  for (const auto& seen : server.requests()) {
    ASSERT_TRUE(seen.transfer);
    EXPECT_EQ(seen.transfer->tranType, 0);
    EXPECT_EQ(seen.transfer->appId, 0u);
    EXPECT_EQ(seen.transfer->role, RegisterRole::kRole);
    EXPECT_EQ(seen.encryptionType, 1);
  }
}

TEST_F(RegistrationE2E, DownlinkSmsInTheSecondFlowNamesTheLastAccount) {
  // An account signed in on this device before: its number and TGT go with the phone.
  server.addAccount(LoginTestAccount::withPassword(20002, "Secret-pw-42"));
  auto receiver = std::make_shared<RecordingReceiver>();
  ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2("20002", kAppId, 0xF36F7, 0, nullptr, std::string("Secret-pw-42"), 1,
                                                  receiver),
            0);
  ASSERT_TRUE(drainUntil([&] { return receiver->count() >= 1; }));
  ASSERT_EQ(receiver->calls().back().form, "loginSuccessSig_v2_tag");
  // Taken once the sign-in has been reported, so its tgt is the one the phone package must carry
  // as record 3.
  const auto issued = server.issuedTickets().back();

  second();
  ASSERT_EQ(flow2->registerCheckAccount(kPhone, 1), 0);
  EXPECT_EQ(heard(*delegate2), "regCheck_secc 1");
  // The first try is refused the key agreement: the resend's body key travels in clear, so the
  // ticket stays out of it.
  server.scriptFor(kuile::test::kTransferCommand, RegisterRole::kRole, {refused({0xB1})});
  ASSERT_EQ(flow2->registerSubmitPhoneNo(kPhone, "奎勒", "1.0"), 0);
  EXPECT_EQ(heard(*delegate2), "regReqSmsCode_secc 短信已发送");
  // Collects the phone submissions (command 0xa) among everything the server received; the sign-in
  // and the account check are in that list too and are skipped.
  std::vector<kt::RegPhoneBody> phones;
  for (const auto& r : server.requests()) {
    const auto pkg = r.transfer && r.transfer->payload ? kt::parseRegisterRequest(*r.transfer->payload) : std::nullopt;
    if (pkg && pkg->command == 0xa) phones.push_back(*kt::parseRegPhoneBody(pkg->body, true));
  }
  ASSERT_EQ(phones.size(), 2u);
  const Bytes number = {'2', '0', '0', '0', '2'};
  // Record 2 is the last account's number as decimal digits, 3 its TGT and 4 the device's guid.
  // The resend differs by the missing record 3, so the package is built anew and not simply
  // repeated.
  EXPECT_EQ(phones[0].records, (kt::RegItems{{2, number}, {3, issued.tgt}, {4, sorvelPlatformInfo->guid()}}));
  EXPECT_EQ(phones[1].records, (kt::RegItems{{2, number}, {4, sorvelPlatformInfo->guid()}}));
  ASSERT_EQ(flow2->registerSubmitSmsCode(role.options().smsCode), 0);
  EXPECT_EQ(heard(*delegate2), "regCheckSmsCode_secc");
  ASSERT_EQ(flow2->registerGetAccount("Pass-2"), 0);
  EXPECT_EQ(heard(*delegate2), "regGetAcctount_secc 13800138000 700001 Pass-2");
  // A single registerGetAccount leads to two messages here, and each needs its own heard(). The 8
  // is the length of the bytes delivered.
  EXPECT_EQ(heard(*delegate2), "regPhoneNoActivation_secc 8");

  const auto seen = role.seen();
  const auto phone = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.command == 0xa; });
  ASSERT_NE(phone, seen.end());
  ASSERT_TRUE(phone->phone);
  EXPECT_EQ(phone->version, 1);
  // Unlike the first flow, which puts the bundle identifier in this field, the second sends the
  // name it was given.
  EXPECT_EQ(phone->phone->appName, "奎勒");
  EXPECT_EQ(role.created().back().account, kPhone);
}

TEST_F(RegistrationE2E, UplinkWithSixDigitsTheServerChecks) {
  role.setUplink(true);
  second();
  ASSERT_EQ(flow2->registerSubmitPhoneNo(kPhone, "奎勒", "1.0"), 0);
  EXPECT_EQ(heard(*delegate2), "regReqSmsCode_needUpSms 10690000");
  const std::string digits = delegate2->upSmsText;
  ASSERT_EQ(digits.size(), 6u);
  // Not arrived yet, then another text, then the one the app made up.
  ASSERT_EQ(flow2->registerCheckUpSmsState(kPhone), 0);
  EXPECT_EQ(heard(*delegate2), "regCheckUpSms_notRecv 15 300");
  // Picks a text that cannot match by chance: "000000" normally, "111111" if the app happened to
  // choose "000000".
  role.receiveUplinkSms(digits == "000000" ? "111111" : "000000");
  ASSERT_EQ(flow2->registerCheckUpSmsState(kPhone), 0);
  EXPECT_EQ(heard(*delegate2), "regCheckUpSms_codeFailed 短信内容不符");
  EXPECT_EQ(state(), SorvRegisterState::kIdle);
  // The wrong text ended the check; the flow starts again from the phone.
  ASSERT_EQ(flow2->registerSubmitPhoneNo(kPhone, "奎勒", "1.0"), 0);
  EXPECT_EQ(heard(*delegate2), "regReqSmsCode_needUpSms 10690000");
  // Read again from the recorder, because the second submission brought its own text and `digits`
  // still holds the earlier one.
  role.receiveUplinkSms(delegate2->upSmsText);
  ASSERT_EQ(flow2->registerCheckUpSmsState(kPhone), 0);
  EXPECT_EQ(heard(*delegate2), "regCheckUpSms_secc");
  ASSERT_EQ(flow2->registerGetAccount("Pass-3"), 0);
  // No account was checked in this test, so the new number appears in the account's place too.
  // After a checked phone the same message reads "13800138000 700001".
  EXPECT_EQ(heard(*delegate2), "regGetAcctount_secc 700001 700001 Pass-3");
  EXPECT_TRUE(role.created().back().keyedByCode);
}

TEST_F(RegistrationE2E, EmailWithTheActivationLink) {
  const std::string email = "user@mail.com";
  second();
  // Refused by the return value alone. No message follows, so the next heard() belongs to the
  // valid address.
  ASSERT_EQ(flow2->registerCheckAccount("not an address", 3), 18);
  ASSERT_EQ(flow2->registerCheckAccount(email, 3), 0);
  EXPECT_EQ(heard(*delegate2), "regCheck_secc 1");
  ASSERT_EQ(flow2->registerGetAccount("Pass-4"), 0);
  // Creation by email ends with the activation address only; the account is reported once the link
  // has been opened.
  EXPECT_EQ(heard(*delegate2), "regEmailActivation_secc https://reg.example/activate");
  EXPECT_FALSE(role.created().back().keyedByCode);  // the built-in key: no token

  const auto link = role.activationLink();
  ASSERT_TRUE(link);
  // A forged link: another address, another number, another app's scheme.
  EXPECT_FALSE(flow2->registerEmailHandleOpenURL("vornex1101234567://reg_end?uin=700001&email=thief%40mail.com"));
  EXPECT_FALSE(flow2->registerEmailHandleOpenURL("vornex1101234567://reg_end?uin=123&email=user%40mail.com"));
  EXPECT_FALSE(flow2->registerEmailHandleOpenURL("evilapp://reg_end?uin=700001&email=user%40mail.com"));
  // The genuine link still works after the refused ones, so a refusal must leave the pending
  // registration and its password in place. The link's %40 has to be decoded before the address is
  // compared.
  EXPECT_TRUE(flow2->registerEmailHandleOpenURL(*link));
  EXPECT_EQ(heard(*delegate2), "regGetAcctount_secc user@mail.com 700001 Pass-4");
  // The account is taken now.
  ASSERT_EQ(flow2->registerCheckAccount(email, 3), 0);
  EXPECT_EQ(heard(*delegate2), "regCheck_accountFailed 1 1 该帐号已被注册");
}

TEST_F(RegistrationE2E, SmsVerifyRegistrationThenItsLogin) {
  second();
  ASSERT_EQ(flow2->registerCheckAccount(kPhone, 1), 0);
  EXPECT_EQ(heard(*delegate2), "regCheck_secc 1");
  ASSERT_EQ(flow2->registerSubmitPhoneNo(kPhone, "奎勒", "1.0"), 0);
  EXPECT_EQ(heard(*delegate2), "regReqSmsCode_secc 短信已发送");
  ASSERT_EQ(flow2->registerSubmitSmsCode(role.options().smsCode), 0);
  EXPECT_EQ(heard(*delegate2), "regCheckSmsCode_secc");
  ASSERT_EQ(flow2->registerGetSmsVerifyLoginAccount(3), 0);
  // The line ends in a space because the password is present but empty; an absent one would read
  // "(none)".
  EXPECT_EQ(heard(*delegate2), "regGetAcctount_secc 13800138000 700001 ");

  const auto made = role.created().back();
  EXPECT_TRUE(made.smsVerify);
  EXPECT_EQ(made.subAppid, 3u);
  // These four values are what the registration leaves behind for the login below, which is given
  // the phone but no password.
  EXPECT_EQ(sorvelPlatformInfo->cSmsVerifyLoginFlag(), 1);
  EXPECT_EQ(sorvelPlatformInfo->ddwSmsVerifyLoginUin(), 700001u);
  EXPECT_EQ(sorvelPlatformInfo->ddwSmsVerifyLoginMUin(), made.mainUin);
  EXPECT_EQ(sorvelPlatformInfo->SmsVerifyLoginPhone(), kPhone);

  // The login the registration prepared: the generated password's digest, which only the
  // registration and the server know.
  auto receiver = std::make_shared<RecordingReceiver>();
  ASSERT_EQ(api->getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(kPhone, kAppId, 0xF36F7, receiver), 0);
  ASSERT_TRUE(drainUntil([&] { return receiver->count() >= 1; }));
  EXPECT_EQ(receiver->calls().back().form, "loginSuccessSig_v2_tag");
  const auto issued = server.issuedTickets();
  ASSERT_FALSE(issued.empty());
  // The ticket belongs to the number just created, though the login named only the phone.
  EXPECT_EQ(issued.back().uin, 700001u);
}

TEST_F(RegistrationE2E, RefusedKeyAgreementIsResentOnce) {
  server.scriptFor(kuile::test::kTransferCommand, RegisterRole::kRole, {refused({0xB1, 0xB2, 0xB3})});
  second();
  ASSERT_EQ(flow2->registerCheckAccount(kPhone, 1), 0);
  EXPECT_EQ(heard(*delegate2), "regCheck_secc 1");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].encryptionType, 1);
  EXPECT_EQ(requests[1].encryptionType, 3);
  ASSERT_TRUE(requests[1].transfer);
  EXPECT_EQ(requests[1].transfer->backSig, Bytes({0xB1, 0xB2, 0xB3}));
  // A check holds no ticket, so its payload is repeated byte for byte; only the envelope changes,
  // from encryption type 1 to 3 with the back-signature added.
  EXPECT_EQ(requests[1].transfer->payload, requests[0].transfer->payload);

  // Refused twice: reported.
  server.scriptFor(kuile::test::kTransferCommand, RegisterRole::kRole, {refused({0xB4}), refused({0xB5})});
  ASSERT_EQ(flow2->registerCheckAccount(kPhone, 1), 0);
  EXPECT_EQ(heard(*delegate2), "regFailed 16 (none)");
  EXPECT_EQ(state(), SorvRegisterState::kIdle);
}

TEST_F(RegistrationE2E, MismatchedReplyAndRefusedSendsEndIdle) {
  second();
  // A reply to another command than the one sent.
  LoginReply other = LoginReply::withCode(0);
  // Well formed, but it names command 6 with a creation body while a check is awaited, so the flow
  // reports 17 instead of reading it as the check's answer.
  other.data = kt::buildRegisterReply(1, 6, 0, kt::regCreationRest(Bytes{}, Bytes{}, ""));
  server.scriptFor(kuile::test::kTransferCommand, RegisterRole::kRole, {other});
  ASSERT_EQ(flow2->registerCheckAccount(kPhone, 1), 0);
  EXPECT_EQ(heard(*delegate2), "regFailed 17 (none)");
  EXPECT_EQ(state(), SorvRegisterState::kIdle);

  // A package that cannot be built, and a server that is not there.
  EXPECT_EQ(flow2->registerCheckAccount(std::string(300, '1'), 1), 17);
  // The refusal came back as the return value, before anything was sent, so the delegate hears
  // nothing of it and the state never stays at "sent".
  EXPECT_EQ(state(), SorvRegisterState::kIdle);
  auto settings = SorvTransportSettings::current();
  settings.transferPort = 1;
  ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
  // Returns 0 because the request was accepted; the failed connection to port 1 is heard later as
  // result 1. The existing flow picks up the changed port, so settings need not be fixed before it
  // is created.
  ASSERT_EQ(flow2->registerCheckAccount(kPhone, 1), 0);
  EXPECT_EQ(heard(*delegate2), "regFailed 1 (none)");
  EXPECT_EQ(state(), SorvRegisterState::kIdle);

  settings.transferPort = server.port();
  ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
  // The same flow object completes a check after all three failures, which shows that none of them
  // left it waiting for a reply.
  ASSERT_EQ(flow2->registerCheckAccount(kPhone, 1), 0);
  EXPECT_EQ(heard(*delegate2), "regCheck_secc 1");
}

}  // namespace
}  // namespace sorvel::test
