// The first registration flow over a fake carrier: its guards, a whole registration, the reply
// table, failures, refused sends, the ownership of the shared state and requests from two threads.

#include "login/register/SorvRegisterSdk.h"

#include <atomic>
#include <thread>

#include "tests/login/register/RegisterRecorders.h"

namespace sorvel::test {
namespace {

using Recorder = RegisterRecorder;
using Calls = std::vector<std::string>;

class RegisterSdkTest : public RegisterFlowTest {
 protected:
  void SetUp() override {
    RegisterFlowTest::SetUp();
    flow = SorvRegisterSdk::initWithRegSorvelSdk(nullptr, 86, 2, 0x2001, delegate);
  }
  void TearDown() override {
    flow.reset();
    RegisterFlowTest::TearDown();
  }
  // A token from the server: the phone submitted and a downlink SMS sent.
  void phoneAccepted() {
    ASSERT_EQ(flow->registerSubmitPhoneNo("13800138000", "ignored", "1.0"), 0);
    answerPart(0, kt::regPart0(0, "sent"), {0x70, 0x71});
  }

  std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();
  std::shared_ptr<SorvRegisterSdk> flow;
};

TEST_F(RegisterSdkTest, DownlinkRegistration) {
  ASSERT_EQ(flow->registerCheckAccount("", 0), 0);
  EXPECT_EQ(state(), SorvRegisterState::kCheckSent);
  auto check = kt::parseRegCheckBody(last().body);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->appId, 0x2001u);
  answer(0, kt::regNotice(""));

  ASSERT_EQ(flow->registerSubmitPhoneNo("13800138000", "some app", "1.0"), 0);
  EXPECT_EQ(last().version, 0);
  const auto phone = kt::parseRegPhoneBody(last().body, false);
  ASSERT_TRUE(phone);
  // The bundle identifier goes in place of the name given.
  EXPECT_EQ(phone->appName, sorvelPlatformInfo->appMainBundleIndentify());
  EXPECT_EQ(phone->osVer, sorvelPlatformInfo->iosVer());
  EXPECT_EQ(phone->country, 86);
  EXPECT_EQ(phone->lang, 2);
  answerPart(0, kt::regPart0(0, "已发送"), {0x70, 0x71});

  ASSERT_EQ(flow->registerSubmitSmsCode("482913"), 0);
  const auto proof = kt::parseRegProofBody(last().body, true);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(kt::regProofHolds(proof->cipher, Bytes{0x70, 0x71}, "482913"));
  answer(0, kt::regCat({kt::regBytes8(Bytes{0x72}), kt::regNotice("")}));

  ASSERT_EQ(flow->registerGetAccount("Pass-1"), 0);
  const auto creation = kt::parseRegCreationBody(last().body);
  ASSERT_TRUE(creation);
  EXPECT_EQ(creation->token, Bytes{0x72});
  const auto key = kt::regKeyOf("482913");
  const auto plain = kt::parseRegCreationPlain(*kt::teaChainDecrypt(creation->cipher, key));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->password, "Pass-1");
  const Bytes part = kt::regCreationReplyPlain(Bytes{}, 700001, Bytes{0x4B, 0x53}, {});
  answer(0, kt::regCreationRest(kt::teaEncryptRandom(part, key), Bytes{}, ""));

  EXPECT_EQ(delegate->calls(),
            (Calls{"regStep0_secc", "regStep1_secc 已发送", "regStep2_secc", "regStep3_secc 700001 Pass-1"}));
  EXPECT_TRUE(delegate->allOnMain());
  EXPECT_EQ(state(), SorvRegisterState::kIdle);
  EXPECT_EQ(sorvelPlatformInfo->ksidForUser("700001"), Bytes({0x4B, 0x53}));
}

TEST_F(RegisterSdkTest, GuardsRefuseAndChangeNothing) {
  // Nothing held yet: the token steps and the state-bound steps are refused.
  EXPECT_EQ(flow->registerCheckPicCode("abcd", 1), 6);
  EXPECT_EQ(flow->registerCheckUpSmsState("13800138000"), 6);
  EXPECT_EQ(flow->registerResendSms(), 6);
  EXPECT_EQ(flow->registerSubmitSmsCode("1"), 6);
  EXPECT_EQ(flow->registerGetAccount("pw"), 6);
  EXPECT_EQ(state(), SorvRegisterState::kIdle);
  EXPECT_TRUE(carrier().sent().empty());

  // A second check while the first is out.
  ASSERT_EQ(flow->registerCheckAccount("13800138000", 1), 0);
  EXPECT_EQ(flow->registerCheckAccount("13800138000", 1), 6);
  EXPECT_EQ(flow->registerSubmitPhoneNo("13800138000", "", "1.0"), 6);
  EXPECT_EQ(sentCount(), 1u);
  answer(0, kt::regNotice(""));

  // Type 1: the phone must be the checked account.
  EXPECT_EQ(flow->registerSubmitPhoneNo("13900000000", "", "1.0"), 6);
  EXPECT_EQ(flow->registerSubmitPhoneNo("13800138000", "", "1.0"), 0);
  EXPECT_EQ(last().command, 1);
}

TEST_F(RegisterSdkTest, CheckedTypeNeedsACheckedAccount) {
  ASSERT_EQ(flow->registerCheckAccount("13800138000", 1), 0);
  answer(9, kt::regNotice("busy"));  // not a code the check handles: no account taken
  EXPECT_EQ(delegate->calls(), Calls{"regFailed 16 busy"});
  EXPECT_EQ(flow->registerSubmitPhoneNo("13800138000", "", "1.0"), 6);
  // Type 0 needs none.
  ASSERT_EQ(flow->registerCheckAccount("", 0), 0);
  answer(0, kt::regNotice(""));
  EXPECT_EQ(flow->registerSubmitPhoneNo("13800138000", "", "1.0"), 0);
}

TEST_F(RegisterSdkTest, StepRepliesByCode) {
  struct Row {
    uint8_t code;
    Bytes part;
    const char* heard;
    int32_t stateAfter;
  };
  const Row rows[] = {
      {0, kt::regPart0(0, "ok"), "regStep1_secc ok", SorvRegisterState::kIdle},
      {1, kt::regPart1(Bytes{1, 2, 3}, Bytes{9}), "regStep1_needPic 3", SorvRegisterState::kNeedPicture},
      {2, kt::regPart2("10690000", "REG"), "regStep1_upSms 10690000 REG", SorvRegisterState::kUpSms},
      {3, kt::regPart3("https://reg.example"), "regStep1_jumpUrl https://reg.example", SorvRegisterState::kIdle},
      // The phone submission carries no times: 0, 0.
      {4, {}, "regStep1_notRecvUpSms 0 0", SorvRegisterState::kUpSms},
      {5, {}, "regStep1_nextResentTime 0 0", SorvRegisterState::kIdle},
      {77, {}, "regFailed 16 n", SorvRegisterState::kIdle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.heard);
    flow->resetRegProcess();
    delegate->clear();
    ASSERT_EQ(flow->registerSubmitPhoneNo("13800138000", "", "1.0"), 0);
    answerPart(row.code, row.part);
    EXPECT_EQ(delegate->calls(), Calls{row.heard});
    EXPECT_EQ(state(), row.stateAfter);
  }
}

TEST_F(RegisterSdkTest, PictureAndUplinkSteps) {
  ASSERT_EQ(flow->registerSubmitPhoneNo("13800138000", "", "1.0"), 0);
  answerPart(1, kt::regPart1(Bytes{0x89}, Bytes{'s', 'i', 'g'}), {0x61});
  EXPECT_EQ(flow->phoneNoForReg(), "13800138000");  // no account was checked
  ASSERT_EQ(flow->registerCheckPicCode("k7p2", 3), 0);
  const auto picture = kt::parseRegPictureBody(last().body);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pictureSig, Bytes({'s', 'i', 'g'}));
  EXPECT_EQ(picture->token, Bytes{0x61});
  EXPECT_EQ(picture->answer, "k7p2");
  EXPECT_EQ(picture->type, 3);
  answerPart(2, kt::regPart2("10690000", "REG"), {0x62});

  ASSERT_EQ(flow->registerCheckUpSmsState("13800138000"), 0);
  const auto up = kt::parseRegProofBody(last().body, false);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->phone, "13800138000");
  EXPECT_EQ(up->token, Bytes{0x62});
  answerPart(4, kt::regTimes(20, 300), {0x62});
  ASSERT_EQ(flow->registerCheckUpSmsState("13800138000"), 0);
  answerPart(0, kt::regPart0(0, "ok"), {0x63});

  // The up-SMS check has no code: the account creation is keyed by the digest of nothing.
  ASSERT_EQ(flow->registerGetAccount("pw"), 0);
  const auto creation = kt::parseRegCreationBody(last().body);
  ASSERT_TRUE(creation);
  EXPECT_TRUE(kt::teaChainDecrypt(creation->cipher, kt::regKeyOf("")));
  EXPECT_EQ(delegate->calls(), (Calls{"regStep1_needPic 1", "regStep1_upSms 10690000 REG",
                                      "regStep1_notRecvUpSms 20 300", "regStep1_secc ok"}));
}

TEST_F(RegisterSdkTest, CodeCreationAndCheckOutcomes) {
  phoneAccepted();
  ASSERT_EQ(flow->registerSubmitSmsCode("000000"), 0);
  answer(118, kt::regCat({kt::regBytes8(Bytes{0x70}), kt::regNotice("验证码错误")}));
  // Idle again: the code can be given again.
  ASSERT_EQ(flow->registerSubmitSmsCode("482913"), 0);
  answer(0, kt::regCat({kt::regBytes8(Bytes{0x70}), kt::regNotice("")}));
  for (uint8_t code : {1, 126, 40}) {
    ASSERT_EQ(flow->registerGetAccount("pw"), 0);
    answer(code, kt::regCreationRest(Bytes{}, Bytes{0x70}, "pw?"));
  }
  for (uint8_t code : {1, 5, 40}) {
    ASSERT_EQ(flow->registerCheckAccount("13800138000", 1), 0);
    answer(code, kt::regNotice("taken"));
  }
  EXPECT_EQ(delegate->calls(),
            (Calls{"regStep1_secc sent", "regStep2_codeFailed 验证码错误", "regStep2_secc", "regStep3_pwdFailed pw?",
                   "regStep3_pwdFailed pw?", "regFailed 16 pw?", "regStep0_accountFailed taken 22",
                   "regStep0_accountFailed taken 21", "regFailed 16 taken"}));
}

TEST_F(RegisterSdkTest, FailuresEndIdle) {
  // Every transfer failure is 16, a refused key agreement too: this flow resends nothing.
  for (int32_t result : {180, 1, 16}) {
    ASSERT_EQ(flow->registerCheckAccount("", 0), 0);
    failTransfer(result, "m");
    EXPECT_EQ(state(), SorvRegisterState::kIdle);
  }
  EXPECT_EQ(sentCount(), 3u);
  // A reply that does not read, and a reply to another command than the one sent.
  ASSERT_EQ(flow->registerCheckAccount("", 0), 0);
  carrier().succeed(Bytes{0x02, 0x00});
  ASSERT_EQ(flow->registerSubmitPhoneNo("13800138000", "", "1.0"), 0);
  carrier().succeed(kt::buildRegisterReply(0, 6, 0, kt::regCreationRest(Bytes{}, Bytes{}, "")));
  platform::MainQueue::runUntilIdle();
  EXPECT_EQ(state(), SorvRegisterState::kIdle);
  EXPECT_EQ(delegate->calls(), (Calls{"regFailed 16 (none)", "regFailed 16 (none)", "regFailed 16 (none)",
                                      "regFailed 17 (none)", "regFailed 17 (none)"}));
  // An outcome with nothing awaiting it is dropped.
  failTransfer(1);
  EXPECT_EQ(delegate->calls().size(), 5u);
}

TEST_F(RegisterSdkTest, RefusedSendPutsTheStateBack) {
  phoneAccepted();
  for (int32_t refusal : {18, 6, 17}) {
    carrier().results.push_back(refusal);
    EXPECT_EQ(flow->registerResendSms(), refusal);
    EXPECT_EQ(state(), SorvRegisterState::kIdle);
  }
  // The token of the accepted phone is still the current one.
  ASSERT_EQ(flow->registerSubmitSmsCode("482913"), 0);
  EXPECT_EQ(kt::parseRegProofBody(last().body, true)->token, Bytes({0x70, 0x71}));
  // A step whose command cannot be built changes nothing either.
  flow->resetRegProcess();
  EXPECT_EQ(flow->registerCheckAccount(std::string(256, '1'), 1), 17);
  EXPECT_EQ(state(), SorvRegisterState::kIdle);
  EXPECT_FALSE(flow->phoneNoForReg());
}

TEST_F(RegisterSdkTest, NewestObjectOwnsTheSharedState) {
  ASSERT_EQ(flow->registerCheckAccount("", 0), 0);
  auto second = SorvRegisterSdk::initWithRegSorvelSdk(nullptr, 86, 2, 0x2002, delegate);
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0]->resets(), 1);  // the older carrier is let go
  // What the older carrier still reports is not the new registration's.
  transfers[0]->succeed(kt::buildRegisterReply(0, 7, 0, kt::regNotice("")));
  platform::MainQueue::runUntilIdle();
  EXPECT_TRUE(delegate->calls().empty());
  // The first object going away leaves the second's state alone.
  ASSERT_EQ(flow->registerCheckAccount("", 0), 0);  // an older object steps on the shared state
  flow.reset();
  EXPECT_EQ(kt::parseRegCheckBody(last().body)->appId, 0x2002u);
  answer(0, kt::regNotice(""));
  EXPECT_EQ(delegate->calls(), Calls{"regStep0_secc"});
  second.reset();
  EXPECT_FALSE(SorvRegisterShared::snapshot().regTransportSdk);
}

// Requests from two threads while the carrier's outcomes arrive on a third: every request that was
// sent is answered once, and the delegate hears each on the main queue.
TEST_F(RegisterSdkTest, RequestsFromTwoThreadsBesideOutcomes) {
  std::atomic<int> sentOk{0};
  std::atomic<bool> stop{false};
  auto requester = [&] {
    for (int i = 0; i < 200; ++i) {
      if (flow->registerCheckAccount("", 0) == 0) ++sentOk;
      std::this_thread::yield();
    }
  };
  std::thread answerer([&] {
    std::size_t answered = 0;
    while (!stop) {
      const auto sent = carrier().sent();
      if (sent.size() > answered) {
        ++answered;
        carrier().succeed(kt::buildRegisterReply(0, 7, 0, kt::regNotice("")));
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::thread a(requester), b(requester);
  a.join();
  b.join();
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return carrier().sent().size() == static_cast<size_t>(sentOk); },
                                            std::chrono::seconds(10)));
  // The last answer may still be on its way.
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !SorvRegisterShared::snapshot().awaitingReply; },
                                            std::chrono::seconds(10)));
  stop = true;
  answerer.join();
  platform::MainQueue::runUntilIdle();
  EXPECT_GT(sentOk.load(), 0);
  EXPECT_EQ(delegate->calls().size(), static_cast<size_t>(sentOk));
  EXPECT_TRUE(delegate->allOnMain());
  EXPECT_EQ(state(), SorvRegisterState::kIdle);
}

}  // namespace
}  // namespace sorvel::test
