// The public interface's frame: one main object and run queue for all interface objects, the busy
// test, refusals, the tag forms and the failed count.

#include "tests/login/sdk/InterfaceFixture.h"

namespace sorvel::test {
namespace {

using namespace interface_frame;

// Interface objects are thin fronts: the delegate and login state sit in shared objects, so what
// one of them sets is seen through the others. The interface object named in a callback is the
// earliest one still alive, whichever object set the delegate.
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
  // The delegate was set through second, yet the call names the fixture's object, which was
  // constructed before it.
  EXPECT_EQ(receiver->calls()[0].sdk, sdk.get());

  // Once the first is gone, a live one receives.
  std::shared_ptr<SorvSdk_v2> first = std::move(sdk);
  // The fixture's own reference moved into first, so sdk must point at a live object again before
  // the fixture helpers are used; resetting first then drops the test's last hold on the older
  // object.
  sdk = second;
  first.reset();
  fromMain([](SorvCallbackProtocol& c) { c.loginFailed(1, nullptr, 0); });
  ASSERT_TRUE(drainUntil([&] { return receiver->count() == 2; }));
  EXPECT_EQ(receiver->calls()[1].sdk, second.get());
}

// One accepted login marks the default context as busy. Both later starts carry arguments that are
// invalid in their own right, so getting 6 instead of 22 or 16 proves the order of the checks.
TEST_F(SdkV2Test, BusyDefaultProcessRefusesEveryTaglessStartBeforeItsArguments) {
  auto receiver = std::make_shared<RecordingReceiver>();
  ASSERT_EQ(login("10001", receiver), 0);
  EXPECT_EQ(ctx()->isInProcoess_v2.load(), 1);
  // Taken after the accepted login, so the comparison below covers only the two refusals.
  const uint32_t before = sdk->dwFailedCount();
  // An empty account would be 22, a wrong password class 16: the busy test comes first.
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("", kAppId, 0x40, 0, nullptr, Bytes{1}, 1, nullptr), 6);
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByExchage_v2("", 0, kAppId, 0x40, 0, nullptr, nullptr), 6);
  EXPECT_EQ(sdk->dwFailedCount(), before);

  fromMain([](SorvCallbackProtocol& c) { c.loginFailed(1, nullptr, 0); });
  EXPECT_EQ(ctx()->isInProcoess_v2.load(), 0);
  // The callback above was invoked directly and cleared only the context's mark. The main object's
  // login process still has its request out and has to be reset, on the run queue, before a new
  // login can start.
  onQueue(sdk, [&] { sdk->globalSorvelSdk()->resetLoginProcess(); });
  EXPECT_EQ(login(), 0);
}

// Both layers can answer 16, and only the failed count tells them apart: refusals by the interface
// leave it at 0, while one by the main object raises it to 1.
TEST_F(SdkV2Test, InterfaceRefusalsAndMainObjectRefusals) {
  EXPECT_EQ(login(""), 22);
  // The password's type has to fit its class: class 1 goes with a string and class 3 with bytes,
  // so this call and the next each pair them wrongly.
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 0, nullptr, Bytes{1}, 1, nullptr), 16);
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 0, nullptr, std::string("x"), 3, nullptr), 16);
  EXPECT_EQ(sdk->dwFailedCount(), 0u);
  // The main object refuses an MD5 shorter than 16 bytes: counted.
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 0, nullptr, Bytes(8, 1), 3, nullptr), 16);
  EXPECT_EQ(sdk->dwFailedCount(), 1u);
}

// The steps share one running count, so their order matters: each expected value is the total so
// far (1, 2, 2, 2, then 0), not the change made by that step.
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

TEST_F(SdkV2Test, ARequestFromTheRunQueueIsRefusedNotHung) {
  // Starts at -1 so that a block that never ran cannot pass for a refusal.
  int32_t code = -1;
  sdk->runQueue()->async([&] { code = login(); });
  // Waits behind the block queued above, so code has been written before it is read.
  sdk->runQueue()->sync([] {});
  onQueue(sdk, [] {});
  EXPECT_EQ(code, 6);
}

TEST_F(SdkV2Test, ContextKeepsTenFurtherAppidsAndRefusesMore) {
  std::vector<uint32_t> list(12);
  // Fills in 100 to 111; the accepted call passes a count of 10, so the context should end up with
  // 100 to 109.
  for (uint32_t i = 0; i < 12; ++i) list[i] = 100 + i;
  // More than the context holds: refused before anything changes, for every start form.
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 12, list.data(), std::string("s"), 1, nullptr),
            16);
  int32_t tag = -1;
  EXPECT_EQ(
      sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 11, list.data(), std::string("s"), 1, nullptr, &tag),
      16);
  // A refused tag form leaves the caller's tag as it was, so no process number is handed out.
  EXPECT_EQ(tag, -1);
  EXPECT_EQ(sdk->getUserSigAndBasicInfoByExchage_v2("10001", 0, kAppId, 0x40, 11, list.data(), nullptr), 16);
  EXPECT_EQ(sdk->dwFailedCount(), 0u);
  EXPECT_EQ(ctx()->dwLoginOtherNum.load(), 0u);
  ASSERT_EQ(sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 10, list.data(), std::string("s"), 1, nullptr),
            0);
  EXPECT_EQ(ctx()->dwLoginOtherNum.load(), 10u);
  EXPECT_EQ(ctx()->otherAppids(), std::vector<uint32_t>(list.begin(), list.begin() + 10));
}

// Passing a tag pointer holding -1 asks for a process from the pool, and the call writes that
// process's positive number back. Busy mark and delegate are then kept in the context of that tag,
// which is why a tagless login can still start beside it.
TEST_F(SdkV2Test, TagFormsUseAPooledProcess) {
  auto receiver = std::make_shared<RecordingReceiver>();
  int32_t tag = -1;
  ASSERT_EQ(
      sdk->getUserSigAndBasicInfoByLogin_v2("10001", kAppId, 0x40, 0, nullptr, std::string("s"), 1, receiver, &tag), 0);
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

// Each byte becomes two uppercase digits with its leading zero kept, so 0 gives 00 and 10 gives
// 0A, making 32 characters for 16 bytes.
TEST_F(SdkV2Test, GuidString) {
  Bytes g(16);
  for (uint8_t i = 0; i < 16; ++i) g[i] = i;
  ASSERT_TRUE(sorvelPlatformInfo->setGuid(g));
  EXPECT_EQ(sdk->guidString(), "000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(sdk->guid(), g);
}

}  // namespace
}  // namespace sorvel::test
