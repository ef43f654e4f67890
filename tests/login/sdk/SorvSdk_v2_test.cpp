// The public interface's frame: one main object and run queue for all interface objects, the busy
// test, the choice of receiver, and the re-delivery of the main object's callbacks on the caller's
// queue with the fallback forms and bookkeeping.

#include "login/sdk/SorvSdk_v2.h"

#include <gtest/gtest.h>

#include "tests/login/sdk/SdkFixture.h"

namespace sorvel::test {
namespace {

constexpr uint32_t kAppId = 0x2000;

class SdkV2Test : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    presetKeys();
    sdk = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    installFakeTransport();
  }
  void TearDown() override {
    sdk.reset();
    SdkTest::TearDown();
  }
  int32_t login(const std::string& account = "10001", std::shared_ptr<SorvCallbackProtocol_v2> r = nullptr) {
    return sdk->getUserSigAndBasicInfoByLogin_v2(account, kAppId, 0x40, 0, nullptr, std::string("secret"), 1, r);
  }
  std::shared_ptr<SorvelCustomDataForV2> ctx(int32_t tag = 0) { return sdk->globalSorvelSdk()->customDataByTag(tag); }
  // The main object's call, on the run queue, as the engine's reply handling makes it.
  void fromMain(const std::function<void(SorvCallbackProtocol&)>& call) {
    onQueue(sdk, [&] { call(*SorvSdk::receiverOf(*sdk->globalSorvelSdk()->userLoginProcessManager().userLoginProcessByTag(0))); });
  }

  std::shared_ptr<SorvSdk_v2> sdk;
};

TEST_F(SdkV2Test, ConstructionsShareOneMainObjectAndQueueAndTheFirstReceives) {
  auto second = SorvSdk_v2::initWithBasicInfo_v2("2.0.0.0");
  EXPECT_EQ(second->globalSorvelSdk(), sdk->globalSorvelSdk());
  EXPECT_EQ(second->runQueue(), sdk->runQueue());
  EXPECT_EQ(sdk->runQueue()->label(), "com.vornex.sorvel_run_queue");
  EXPECT_EQ(sorvelPlatformInfo->dwMyClientType(), 1u);

  auto receiver = std::make_shared<RecordingReceiver>();
  second->setLoginDelegate(receiver);
  ctx()->setFromQueue(platform::DispatchQueue::main());
  fromMain([](SorvCallbackProtocol& c) { c.loginFailed(1, nullptr, 0); });
  ASSERT_TRUE(drainUntil([&] { return receiver->count() == 1; }));
  EXPECT_EQ(receiver->calls()[0].sdk, sdk.get());

  // Once the first is gone, a live one receives.
  std::shared_ptr<SorvSdk_v2> first = std::move(sdk);
  sdk = second;
  first.reset();
  fromMain([](SorvCallbackProtocol& c) { c.loginFailed(1, nullptr, 0); });
  ASSERT_TRUE(drainUntil([&] { return receiver->count() == 2; }));
  EXPECT_EQ(receiver->calls()[1].sdk, second.get());
}

TEST_F(SdkV2Test, BusyDefaultProcessRefusesEveryTaglessStartBeforeItsArguments) {
  auto receiver = std::make_shared<RecordingReceiver>();
  ASSERT_EQ(login("10001", receiver), 0);
  EXPECT_EQ(ctx()->isInProcoess_v2.load(), 1);
  const uint32_t before = sdk->dwFailedCount();
  // An empty account would be 22, a wrong password class 16: the busy test comes first.
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("", kAppId, 0x40, 0, nullptr, Bytes{1}, 1, nullptr), 6);
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByExchage_v2("", 0, kAppId, 0x40, 0, nullptr, nullptr), 6);
  EXPECT_EQ(sdk->dwFailedCount(), before);

  fromMain([](SorvCallbackProtocol& c) { c.loginFailed(1, nullptr, 0); });
  EXPECT_EQ(ctx()->isInProcoess_v2.load(), 0);
  onQueue(sdk, [&] { sdk->globalSorvelSdk()->resetLoginProcess(); });
  EXPECT_EQ(login(), 0);
}

TEST_F(SdkV2Test, InterfaceRefusalsAndMainObjectRefusals) {
  EXPECT_EQ(login(""), 22);
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 0, nullptr, Bytes{1}, 1, nullptr), 16);
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 0, nullptr, std::string("x"), 3, nullptr), 16);
  EXPECT_EQ(sdk->dwFailedCount(), 0u);
  // The main object refuses an MD5 shorter than 16 bytes: counted.
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 0, nullptr, Bytes(8, 1), 3, nullptr), 16);
  EXPECT_EQ(sdk->dwFailedCount(), 1u);
}

TEST_F(SdkV2Test, FailedCountFollowsTheCallbacks) {
  auto receiver = std::make_shared<RecordingReceiver>();
  sdk->setLoginDelegate(receiver);
  struct Step {
    const char* name;
    std::function<void(SorvCallbackProtocol&)> call;
    uint32_t expected;
  } steps[] = {
      {"loginFailed +1", [](SorvCallbackProtocol& c) { c.loginFailed(1, nullptr, 0); }, 1},
      {"SmsVerifyLoginFailed +1", [](SorvCallbackProtocol& c) { c.SmsVerifyLoginFailed(1, nullptr, 0); }, 2},
      {"quickLoginFailed unchanged", [](SorvCallbackProtocol& c) { c.quickLoginFailed(1, nullptr, 0); }, 2},
      {"picture unchanged", [](SorvCallbackProtocol& c) { c.showPicture({1}, {}, 0); }, 2},
      {"success resets", [](SorvCallbackProtocol& c) { c.loginSuccessSig({}, nullptr, std::nullopt, 0); }, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    fromMain(s.call);
    EXPECT_EQ(sdk->dwFailedCount(), s.expected);
  }
}

struct DeliveryCase {
  const char* name;
  std::function<void(SorvCallbackProtocol&)> call;
  std::unordered_set<Method> implemented;
  const char* delivered;  // "" = none
  int8_t inFlightAfter;
};

TEST_F(SdkV2Test, DeliveryFormsByReceiverCapability) {
  auto fail = [](SorvCallbackProtocol& c) { c.loginFailed(7, SorvErrInfo::forStepFailure(7), 0); };
  auto success = [](SorvCallbackProtocol& c) { c.loginSuccessSig({}, nullptr, std::nullopt, 0); };
  auto picture = [](SorvCallbackProtocol& c) { c.showPicture({1, 2}, {}, 0); };
  auto smsFail = [](SorvCallbackProtocol& c) { c.SmsVerifyLoginFailed(3, nullptr, 0); };
  auto web = [](SorvCallbackProtocol& c) { c.showWebVerify("https://verify.test/", 0); };
  auto sms = [](SorvCallbackProtocol& c) { c.inputSmsCode(std::make_shared<SorvMbPhoneInfo>(), 0); };
  auto quick = [](SorvCallbackProtocol& c) { c.quickLoginFailed(2, nullptr, 0); };
  const DeliveryCase cases[] = {
      {"failure tagged first", fail, {Method::loginFailed_v2_tag, Method::loginFailed_v2}, "loginFailed_v2_tag", 0},
      {"failure tagless", fail, {Method::loginFailed_v2}, "loginFailed_v2", 0},
      {"failure none", fail, {}, "", 0},
      {"success tagged", success, {Method::loginSuccessSig_v2_tag}, "loginSuccessSig_v2_tag", 0},
      {"success tagless", success, {Method::loginSuccessSig_v2}, "loginSuccessSig_v2", 0},
      {"success none", success, {Method::loginFailed_v2}, "", 0},
      {"picture tagged", picture, {Method::showPicture_v2_tag, Method::showPicture_v2}, "showPicture_v2_tag", 1},
      {"picture wording", picture, {Method::showPicture_v2_wording, Method::showPicture_v2}, "showPicture_v2_wording", 1},
      {"picture plain", picture, {Method::showPicture_v2}, "showPicture_v2", 1},
      {"sms-verify failure tagless", smsFail, {Method::SmsVerifyLoginFailed_v2}, "SmsVerifyLoginFailed_v2", 0},
      {"sms-verify failure tagged", smsFail, {Method::SmsVerifyLoginFailed_v2_tag}, "SmsVerifyLoginFailed_v2_tag", 0},
      {"web verify missing", web, {Method::loginFailed_v2_tag}, "", 1},
      {"web verify", web, {Method::showWebVerify_tag}, "showWebVerify_tag", 1},
      {"sms code", sms, {Method::inputSmsCode_v2_tag}, "inputSmsCode_v2_tag", 1},
      {"quick login failure", quick, {Method::quickLoginFailed_v2_tag}, "quickLoginFailed_v2_tag", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receiver = std::make_shared<RecordingReceiver>(c.implemented);
    auto context = ctx();
    context->setLoginDelegate(receiver);
    context->setFromQueue(platform::DispatchQueue::main());
    context->isInProcoess_v2 = 1;
    fromMain(c.call);
    EXPECT_EQ(receiver->count(), 0u) << "delivered inside the call";
    EXPECT_EQ(context->isInProcoess_v2.load(), c.inFlightAfter);
    platform::MainQueue::runUntilIdle();
    const auto calls = receiver->calls();
    if (std::string(c.delivered).empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].form, c.delivered);
      EXPECT_EQ(calls[0].queue, platform::DispatchQueue::main().get());
    }
  }
}

TEST_F(SdkV2Test, FailureCarriesTheAccountAndTagOnTheNotedQueue) {
  auto receiver = std::make_shared<RecordingReceiver>();
  ASSERT_EQ(login(" 10001 ", receiver), 0);
  auto err = SorvErrInfo::forStepFailure(1);
  fromMain([&](SorvCallbackProtocol& c) { c.loginFailed(1, err, 0); });
  ASSERT_TRUE(drainUntil([&] { return receiver->count() == 1; }));
  EXPECT_EQ(receiver->calls()[0].form, "loginFailed_v2_tag");
  EXPECT_EQ(receiver->calls()[0].tag, 0);
  EXPECT_EQ(receiver->calls()[0].rst, 1);
  EXPECT_EQ(err->sErrorUserAccount(), std::optional<std::string>("10001"));
}

TEST_F(SdkV2Test, WithoutANotedQueueDeliveryGoesOnTheRunQueue) {
  auto receiver = std::make_shared<RecordingReceiver>();
  ctx()->setLoginDelegate(receiver);
  fromMain([](SorvCallbackProtocol& c) { c.loginFailed(1, nullptr, 0); });
  sdk->runQueue()->sync([] {});  // the delivery was queued behind the call
  onQueue(sdk, [] {});
  ASSERT_EQ(receiver->count(), 1u);
  EXPECT_EQ(receiver->calls()[0].queue, sdk->runQueue().get());
}

TEST_F(SdkV2Test, ReceiverChoiceAndDeadReceivers) {
  auto fallback = std::make_shared<RecordingReceiver>();
  auto named = std::make_shared<RecordingReceiver>();
  sdk->setLoginDelegate(fallback);
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(ctx()->loginDelegate(), fallback);
  onQueue(sdk, [&] { sdk->globalSorvelSdk()->resetLoginProcess(); });
  // A fresh context: the default receiver again, then a named one replaces it and an unnamed
  // request keeps it.
  ASSERT_EQ(login("10001", named), 0);
  EXPECT_EQ(ctx()->loginDelegate(), named);
  ctx()->isInProcoess_v2 = 0;
  onQueue(sdk, [&] {
    auto p = sdk->globalSorvelSdk()->userLoginProcessManager().userLoginProcessByTag(0);
    p->iInProcess = 0;
    p->iLoginState = 0;
  });
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(ctx()->loginDelegate(), named);

  // A receiver gone before its delivery runs answers nothing.
  ctx()->setFromQueue(platform::DispatchQueue::main());
  fromMain([](SorvCallbackProtocol& c) { c.loginFailed(1, nullptr, 0); });
  std::weak_ptr<RecordingReceiver> gone = named;
  named.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(platform::MainQueue::runUntilIdle(), 1u);
  EXPECT_EQ(fallback->count(), 0u);
}

TEST_F(SdkV2Test, AReceiverMayStartTheNextLoginFromItsCallback) {
  auto receiver = std::make_shared<RecordingReceiver>();
  int32_t again = -1;
  receiver->onFailed = [&](SorvSdk_v2& s) {
    onQueue(sdk, [&] { sdk->globalSorvelSdk()->resetLoginProcess(); });
    again = s.getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 0, nullptr, std::string("secret"), 1, nullptr);
  };
  ASSERT_EQ(login("10001", receiver), 0);
  fromMain([](SorvCallbackProtocol& c) { c.loginFailed(1, nullptr, 0); });
  ASSERT_TRUE(drainUntil([&] { return again != -1; }));
  EXPECT_EQ(again, 0);
}

TEST_F(SdkV2Test, ARequestFromTheRunQueueIsRefusedNotHung) {
  int32_t code = -1;
  sdk->runQueue()->async([&] { code = login(); });
  sdk->runQueue()->sync([] {});
  onQueue(sdk, [] {});
  EXPECT_EQ(code, 6);
}

TEST_F(SdkV2Test, ContextKeepsTenFurtherAppidsAndRefusesMore) {
  std::vector<uint32_t> list(12);
  for (uint32_t i = 0; i < 12; ++i) list[i] = 100 + i;
  // More than the context holds: refused before anything changes, for every start form.
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 12, list.data(), std::string("s"), 1,
                                                  nullptr),
            16);
  int32_t tag = -1;
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 11, list.data(), std::string("s"), 1,
                                                  nullptr, &tag),
            16);
  EXPECT_EQ(tag, -1);
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByExchage_v2("10001", 0, kAppId, 0x40, 11, list.data(), nullptr), 16);
  EXPECT_EQ(sdk->dwFailedCount(), 0u);
  EXPECT_EQ(ctx()->dwLoginOtherNum.load(), 0u);
  ASSERT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 10, list.data(), std::string("s"), 1,
                                                  nullptr),
            0);
  EXPECT_EQ(ctx()->dwLoginOtherNum.load(), 10u);
  EXPECT_EQ(ctx()->otherAppids(), std::vector<uint32_t>(list.begin(), list.begin() + 10));
}

TEST_F(SdkV2Test, TagFormsUseAPooledProcess) {
  auto receiver = std::make_shared<RecordingReceiver>();
  int32_t tag = -1;
  ASSERT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 0, nullptr, std::string("s"), 1, receiver,
                                                  &tag),
            0);
  EXPECT_GT(tag, 0);
  EXPECT_EQ(ctx(tag)->isInProcoess_v2.load(), 1);
  EXPECT_EQ(ctx(tag)->loginDelegate(), receiver);
  // The default process stays free.
  EXPECT_EQ(login(), 0);
  // A follow-up for a process without a login is refused; an unknown tag too.
  EXPECT_EQ(sdk->refreshPictureData_v2(nullptr, tag), 6);
  EXPECT_EQ(sdk->refreshPictureData_v2(nullptr, 12345), 6);
  EXPECT_TRUE(sdk->resetLoginProcess_v2(tag));
  EXPECT_FALSE(sdk->resetLoginProcess_v2(12345));
}

TEST_F(SdkV2Test, GuidString) {
  Bytes g(16);
  for (uint8_t i = 0; i < 16; ++i) g[i] = i;
  ASSERT_TRUE(sorvelPlatformInfo->setGuid(g));
  EXPECT_EQ(sdk->guidString(), "000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(sdk->guid(), g);
}

}  // namespace
}  // namespace sorvel::test
