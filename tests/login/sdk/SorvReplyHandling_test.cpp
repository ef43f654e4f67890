// The main object's answers to the engine's callbacks, driven directly on the run queue with a
// process in a chosen state: failure mapping, prompts, SMS-code errors and the secure-GUID request.

#include <gtest/gtest.h>

#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvTlv.h"
#include "login/protocol/SorvWording.h"
#include "tests/login/sdk/SdkFixture.h"

namespace sorvel::test {
namespace {

// Also keeps the picture and wordings of the last prompt, for tests that check more than the
// recorded call.
class WordingReceiver : public RecordingReceiver {
 public:
  void showPicture_v2(SorvSdk_v2& s, const SorvBytes& pic, const SorvWordingDict& w, int32_t tag) override {
    {
      // The lock covers only the copies and is released before the base call. As they are stored
      // before the call is recorded, a test that sees the call finds them filled in.
      std::lock_guard lock(m);
      wording = w;
      picture = pic;
    }
    RecordingReceiver::showPicture_v2(s, pic, w, tag);
  }
  std::mutex m;
  SorvWordingDict wording;
  SorvBytes picture;
};

// Puts the default process in the middle of a password login without sending anything. Each test
// then calls one engine callback and checks what the receiver was told and which marks were
// released.
class ReplyHandling : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    installFakeTransport();
    presetKeys();
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    sdk = api->globalSorvelSdk();
    // Process and context are set up on the run queue, where the callbacks under test also run.
    onQueue(api, [&] {
      process = sdk->userLoginProcessManager().defaultUserLoginProcess();
      auto ctx = SorvSdk::contextOf(*process);
      ctx->setLoginDelegate(receiver);
      // The context and the process each have a mark for a login under way. Both start set, so a
      // test can tell whether an answer released them.
      ctx->isInProcoess_v2 = 1;
      process->setProcessBegin("login");
      process->iLoginState = kSorvStatePasswd;
      process->iInProcess = 1;
      process->setTmpUserAccount(std::string("me@mail.test"));
      // Maps the name to a number so that nameMapped() starts out true and a removal can be seen.
      ASSERT_TRUE(sorvelPlatformInfo->setNameToConfig("me@mail.test", 10001));
    });
  }
  void TearDown() override {
    // The references are dropped from the inside out, process first and api last, before the base
    // fixture cleans up.
    process.reset();
    sdk.reset();
    api.reset();
    SdkTest::TearDown();
  }
  // Runs `f` on the run queue, then lets the deliveries it queued there run.
  void answer(const std::function<void()>& f) {
    onQueue(api, f);
    // An empty task is enough: it runs after the deliveries queued before it, and onQueue waits
    // for it.
    onQueue(api, [] {});
  }
  bool nameMapped() {
    bool mapped = false;
    onQueue(api, [&] { mapped = sdk->numberTextOf("me@mail.test").has_value(); });
    return mapped;
  }

  // The test framework builds a new fixture for each test, so the call count starts at zero.
  std::shared_ptr<WordingReceiver> receiver = std::make_shared<WordingReceiver>();
  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<SorvSdk> sdk;
  std::shared_ptr<UserLoginProcess> process;
};

struct FailureCase {
  int32_t engine;
  int32_t app;
  bool unmapsName;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second test base
// class beside the one from ReplyHandling.
class FailureMapping : public ReplyHandling, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureMapping, MapsTheResultEndsTheLoginAndFreesTheCaller) {
  const auto& c = GetParam();
  answer([&] { sdk->protocolLoginFailed(process.get(), c.engine, std::make_shared<SorvErrInfo>()); });
  ASSERT_EQ(receiver->count(), 1u);
  EXPECT_EQ(receiver->calls()[0].form, "loginFailed_v2_tag");
  EXPECT_EQ(receiver->calls()[0].rst, c.app);
  EXPECT_EQ(nameMapped(), !c.unmapsName);
  onQueue(api, [&] {
    EXPECT_EQ(process->iLoginState, kSorvStateIdle);
    EXPECT_EQ(process->iInProcess, 0);
  });
}

// Engine codes 16, 18 and 19 all reach the app as 16 and remove the name's mapping; 5 becomes 19
// and keeps it. The others shown, including 0 and a negative code, become 1. The two numberings
// differ: the engine's 19 is not the app's 19.
INSTANTIATE_TEST_SUITE_P(Table, FailureMapping,
                         ::testing::Values(FailureCase{1, 1, false}, FailureCase{5, 19, false},
                                           FailureCase{16, 16, true}, FailureCase{18, 16, true},
                                           FailureCase{19, 16, true}, FailureCase{6, 1, false},
                                           FailureCase{0, 1, false}, FailureCase{20, 1, false},
                                           FailureCase{-3, 1, false}));

TEST_F(ReplyHandling, FailureInStateZeroStillReachesTheReceiver) {
  // An idle state must not swallow the failure: the caller still gets the mapped code, and the
  // context's mark is released.
  onQueue(api, [&] { process->iLoginState = kSorvStateIdle; });
  answer([&] { sdk->protocolLoginFailed(process.get(), 5, std::make_shared<SorvErrInfo>()); });
  ASSERT_EQ(receiver->count(), 1u);
  EXPECT_EQ(receiver->calls()[0].rst, 19);
  EXPECT_EQ(sdk->customDataByTag(0)->isInProcoess_v2.load(), 0);
}

TEST_F(ReplyHandling, SmsVerifyAndQuickFailuresGoToTheirOwnCalls) {
  // Only the state differs from the table's row for 18. There the app gets 16 and the name is
  // unmapped; here the code passes through and the mapping stays.
  onQueue(api, [&] { process->iLoginState = kSorvStateSmsVerifyRefresh; });
  answer([&] { sdk->protocolLoginFailed(process.get(), 18, std::make_shared<SorvErrInfo>()); });
  ASSERT_EQ(receiver->count(), 1u);
  EXPECT_EQ(receiver->calls()[0].form, "SmsVerifyLoginFailed_v2_tag");
  EXPECT_EQ(receiver->calls()[0].rst, 18);  // unchanged
  EXPECT_TRUE(nameMapped());
}

TEST_F(ReplyHandling, PictureWithoutWordingsGetsTheNeedPictureText) {
  onQueue(api, [&] {
    // Only the picture record is added and no wording, so the single "pic_reason" entry has to
    // come from the built-in texts.
    auto pic = std::make_shared<SorvTlv_0x105>();
    pic->acPicData = {1, 2, 3};
    process->addBasicTlv(pic);
  });
  answer([&] { sdk->protocolShowPicture(process.get()); });
  ASSERT_EQ(receiver->count(), 1u);
  EXPECT_EQ(receiver->calls()[0].form, "showPicture_v2_tag");
  {
    // Let go before the sync below: the run queue may be delivering to this receiver, under its lock.
    std::lock_guard lock(receiver->m);
    EXPECT_EQ(receiver->picture, (SorvBytes{1, 2, 3}));
    ASSERT_EQ(receiver->wording.size(), 1u);
    EXPECT_EQ(receiver->wording[0].first, "pic_reason");
    EXPECT_EQ(receiver->wording[0].second, SorvWording::singleton().wording(kWordingNeedPic));
  }
  onQueue(api, [&] {
    // The mark is released so that the user's answer to the picture can start the next step.
    EXPECT_EQ(process->iInProcess, 0);
    EXPECT_EQ(process->iLoginState, kSorvStatePasswd);  // kept for the follow-up step
  });
}

TEST_F(ReplyHandling, WebVerifyUrlSendsOnlyTheWebPrompt) {
  const std::string url = "https://verify.example/x";
  onQueue(api, [&] {
    // The URL travels as raw bytes in record 0x192. A picture record is present too, so a single
    // call shows that the URL takes precedence.
    process->addBasicTlv(std::make_shared<SorvTlv_Buff>(0x192, Bytes(url.begin(), url.end())));
    process->addBasicTlv(std::make_shared<SorvTlv_0x105>());
  });
  answer([&] { sdk->protocolShowPicture(process.get()); });
  ASSERT_EQ(receiver->count(), 1u);
  EXPECT_EQ(receiver->calls()[0].form, "showWebVerify_tag");
}

TEST_F(ReplyHandling, SmsVerifyPhoneErrorKeepsTheMarkOtherErrorsClearIt) {
  // Code 216 leaves the process marked as busy, and a picture refresh is therefore turned away.
  // Code 161 then releases the mark. The receiver is not reset in between, so its count goes on to
  // 2.
  answer([&] { sdk->protocolLoginError(process.get(), 216, std::make_shared<SorvErrInfo>()); });
  ASSERT_EQ(receiver->count(), 1u);
  EXPECT_EQ(receiver->calls()[0].form, "inputSmsCodeErrorBySmsVerifyLogin_V2_tag");
  onQueue(api, [&] { EXPECT_EQ(process->iInProcess, 1); });
  onQueue(api, [&] { EXPECT_EQ(sdk->refreshPictureData(std::string(), 0), kSorvCodeBusy); });

  answer([&] { sdk->protocolLoginError(process.get(), 161, std::make_shared<SorvErrInfo>()); });
  ASSERT_EQ(receiver->count(), 2u);
  EXPECT_EQ(receiver->calls()[1].form, "inputSmsCodeError_v2_tag");
  onQueue(api, [&] { EXPECT_EQ(process->iInProcess, 0); });
}

// The login ends with code 0 although it is reported as a failure, and the secure-GUID flag stays
// off.
TEST_F(ReplyHandling, SecureGuidRequestWithoutSaltAndSeedFailsWithZero) {
  answer([&] { sdk->protocolNegotiateSecGUID(process.get()); });
  ASSERT_EQ(receiver->count(), 1u);
  EXPECT_EQ(receiver->calls()[0].form, "loginFailed_v2_tag");
  EXPECT_EQ(receiver->calls()[0].rst, 0);
  EXPECT_EQ(sdk->customDataByTag(0)->isInProcoess_v2.load(), 0);
  EXPECT_EQ(sorvelPlatformInfo->dwSecGUIDFlag(), 0u);
}

TEST_F(ReplyHandling, SecureGuidRequestWithSaltAndSeedPreparesTheNegotiation) {
  onQueue(api, [&] {
    // With both 0x402 and 0x403 in place, the callback goes on to negotiate instead of failing.
    process->addBasicTlv(std::make_shared<SorvTlv_Buff>(0x402, Bytes(16, 0x5A)));
    process->addBasicTlv(std::make_shared<SorvTlv_Buff>(0x403, Bytes(16, 0xA5)));
    // What the request carries besides: the login context and the bitmaps.
    process->addBasicTlv(std::make_shared<SorvTlv_Buff>(0x104, Bytes{1, 2, 3}));
    process->addBasicTlv(std::make_shared<SorvTlv_Buff>(0x116, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  });
  answer([&] { sdk->protocolNegotiateSecGUID(process.get()); });
  EXPECT_EQ(receiver->count(), 0u);
  EXPECT_EQ(sorvelPlatformInfo->dwSecGUIDFlag(), 1u);
  // The negotiation went out and the process waits for its reply.
  onQueue(api, [&] {
    // Unlike after a picture prompt, the mark stays set, because the next event is a server reply
    // and not a user action.
    EXPECT_EQ(process->iInProcess, 1);
    // The cast gives null both for a missing record and for one of another type, so it is checked
    // before its bytes are compared with the platform's SecG value.
    auto secG = std::dynamic_pointer_cast<SorvTlv_Buff>(process->basicTlvByTag(0x401));
    ASSERT_TRUE(secG);
    EXPECT_EQ(secG->acSigBuff, *sorvelPlatformInfo->SecG());
  });
}

}  // namespace
}  // namespace sorvel::test
