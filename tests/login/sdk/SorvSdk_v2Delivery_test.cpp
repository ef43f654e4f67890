// The re-delivery of the main object's callbacks on the caller's queue: the fallback forms, the
// choice of receiver and the bookkeeping.

#include <functional>
#include <unordered_set>

#include "tests/login/sdk/InterfaceFixture.h"

namespace sorvel::test {
namespace {

using namespace interface_frame;

// Calls the main object's callbacks by way of fromMain and checks what the caller's receiver gets
// from the public interface. Each callback goes to the receiver held by the tag's context, in the
// first form on the fallback list that the receiver implements, and on the queue noted in that
// context or else on the run queue. Delivery is deferred, so every test drains a queue before it
// looks at the receiver. The in-flight mark changes during the call itself, ahead of the delivery.
struct DeliveryCase {
  const char* name;
  std::function<void(SorvCallbackProtocol&)> call;
  std::unordered_set<Method> implemented;
  const char* delivered;  // "" = none
  // 0 after a callback that ends the request; 1 after one that asks the user for something, since
  // the login goes on.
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
  // A tagged form wins over a tagless one, and a picture has a form with wording between the two.
  // A receiver without a matching form gets nothing: a missing web-verify method isn't replaced by
  // a failure callback, and the mark stays 1.
  const DeliveryCase cases[] = {
      {"failure tagged first", fail, {Method::loginFailed_v2_tag, Method::loginFailed_v2}, "loginFailed_v2_tag", 0},
      {"failure tagless", fail, {Method::loginFailed_v2}, "loginFailed_v2", 0},
      {"failure none", fail, {}, "", 0},
      {"success tagged", success, {Method::loginSuccessSig_v2_tag}, "loginSuccessSig_v2_tag", 0},
      {"success tagless", success, {Method::loginSuccessSig_v2}, "loginSuccessSig_v2", 0},
      {"success none", success, {Method::loginFailed_v2}, "", 0},
      {"picture tagged", picture, {Method::showPicture_v2_tag, Method::showPicture_v2}, "showPicture_v2_tag", 1},
      {"picture wording",
       picture,
       {Method::showPicture_v2_wording, Method::showPicture_v2},
       "showPicture_v2_wording",
       1},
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
    // The test holds the receiver for the whole round; the context alone wouldn't keep it alive.
    auto receiver = std::make_shared<RecordingReceiver>(c.implemented);
    auto context = ctx();
    context->setLoginDelegate(receiver);
    context->setFromQueue(platform::DispatchQueue::main());
    // Starts as in flight, so that a 0 afterwards shows the callback cleared it.
    context->isInProcoess_v2 = 1;
    fromMain(c.call);
    EXPECT_EQ(receiver->count(), 0u) << "delivered inside the call";
    // Read before the main queue runs: an ending callback frees the slot before the receiver hears
    // of it, even when no form is delivered.
    EXPECT_EQ(context->isInProcoess_v2.load(), c.inFlightAfter);
    platform::MainQueue::runUntilIdle();
    const auto calls = receiver->calls();
    if (std::string(c.delivered).empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].form, c.delivered);
      // Queues are compared by address, so this checks for the very same queue object.
      EXPECT_EQ(calls[0].queue, platform::DispatchQueue::main().get());
    }
  }
}

TEST_F(SdkV2Test, FailureCarriesTheAccountAndTagOnTheNotedQueue) {
  auto receiver = std::make_shared<RecordingReceiver>();
  // The account goes in with spaces around it and is expected without them in the error below.
  ASSERT_EQ(login(" 10001 ", receiver), 0);
  auto err = SorvErrInfo::forStepFailure(1);
  fromMain([&](SorvCallbackProtocol& c) { c.loginFailed(1, err, 0); });
  ASSERT_TRUE(drainUntil([&] { return receiver->count() == 1; }));
  EXPECT_EQ(receiver->calls()[0].form, "loginFailed_v2_tag");
  EXPECT_EQ(receiver->calls()[0].tag, 0);
  EXPECT_EQ(receiver->calls()[0].rst, 1);
  // The account is written into the same error object that the main object passed, which is why
  // the test can read it from its own pointer.
  EXPECT_EQ(err->sErrorUserAccount(), std::optional<std::string>("10001"));
}

TEST_F(SdkV2Test, WithoutANotedQueueDeliveryGoesOnTheRunQueue) {
  auto receiver = std::make_shared<RecordingReceiver>();
  // Only the receiver is set, with no queue noted, so delivery has to fall back to the run queue.
  ctx()->setLoginDelegate(receiver);
  fromMain([](SorvCallbackProtocol& c) { c.loginFailed(1, nullptr, 0); });
  // A blocking empty task returns after the tasks queued before it on this queue.
  sdk->runQueue()->sync([] {});  // the delivery was queued behind the call
  onQueue(sdk, [] {});
  ASSERT_EQ(receiver->count(), 1u);
  EXPECT_EQ(receiver->calls()[0].queue, sdk->runQueue().get());
}

TEST_F(SdkV2Test, ReceiverChoiceAndDeadReceivers) {
  auto fallback = std::make_shared<RecordingReceiver>();
  auto named = std::make_shared<RecordingReceiver>();
  // The default receiver, which a fresh context takes when a request names none.
  sdk->setLoginDelegate(fallback);
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(ctx()->loginDelegate(), fallback);
  onQueue(sdk, [&] { sdk->globalSorvelSdk()->resetLoginProcess(); });
  // A fresh context: the default receiver again, then a named one replaces it and an unnamed
  // request keeps it.
  ASSERT_EQ(login("10001", named), 0);
  EXPECT_EQ(ctx()->loginDelegate(), named);
  // Ends the login by hand and leaves the context in place, since a reset would replace it and
  // lose the named receiver. Without clearing the mark and both process fields the next login
  // would be refused as busy.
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
  // Drops the last strong reference while the delivery is still queued. That it expires shows that
  // neither the context nor the queued task owns the receiver.
  named.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(platform::MainQueue::runUntilIdle(), 2u);  // the delivery, and the settle queued behind it
  // The default receiver doesn't step in for one that has gone.
  EXPECT_EQ(fallback->count(), 0u);
}

TEST_F(SdkV2Test, AReceiverMayStartTheNextLoginFromItsCallback) {
  auto receiver = std::make_shared<RecordingReceiver>();
  // Stands for "callback not run yet", so the drain below knows when to stop.
  int32_t again = -1;
  receiver->onFailed = [&](SorvSdk_v2& s) {
    // The failure was fed in by hand, so the process still holds the first login and has to be
    // reset before a new one can start.
    onQueue(sdk, [&] { sdk->globalSorvelSdk()->resetLoginProcess(); });
    again = s.getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 0, nullptr, std::string("secret"), 1, nullptr);
  };
  ASSERT_EQ(login("10001", receiver), 0);
  fromMain([](SorvCallbackProtocol& c) { c.loginFailed(1, nullptr, 0); });
  ASSERT_TRUE(drainUntil([&] { return again != -1; }));
  // A 0 means the slot was already free when the receiver was called.
  EXPECT_EQ(again, 0);
}

}  // namespace
}  // namespace sorvel::test
