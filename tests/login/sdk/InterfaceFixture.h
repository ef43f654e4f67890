#pragma once
// The public interface's frame on a fresh library, with a capturing network adapter that never
// answers.

#include <gtest/gtest.h>

#include "login/sdk/SorvSdk_v2.h"
#include "tests/login/sdk/SdkFixture.h"

namespace sorvel::test::interface_frame {

inline constexpr uint32_t kAppId = 0x2000;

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
    onQueue(sdk, [&] {
      call(*SorvSdk::receiverOf(*sdk->globalSorvelSdk()->userLoginProcessManager().userLoginProcessByTag(0)));
    });
  }

  std::shared_ptr<SorvSdk_v2> sdk;
};

}  // namespace sorvel::test::interface_frame
