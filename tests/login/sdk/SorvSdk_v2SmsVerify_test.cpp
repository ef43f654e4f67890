// The public interface's SMS-verify requests.

#include "tests/login/sdk/RequestsFixture.h"

namespace sorvel::test {
namespace {

using namespace requests;

TEST_F(RequestsTest, SmsVerifyRegistrationNeedsTheStoredState) {
  EXPECT_EQ(api->getUserSigAndBasicInfoBySmsVerifyLoginReg_v2("13800000000", kAppId, 0x40, nullptr), 6);
  EXPECT_FALSE(ctx()->loginUserAccount().has_value());
  EXPECT_EQ(api->dwFailedCount(), 0u);
}

TEST_F(RequestsTest, SmsVerifyAccountStepTagForms) {
  int32_t tag = -1;
  ASSERT_EQ(api->checkSmsVerifyLoginAccount_v2("13800000000", kAppId, nullptr, &tag), 0);
  EXPECT_EQ(tag, 0);
  EXPECT_EQ(ctx(0)->isInProcoess_v2.load(), 1);
  int32_t pooled = 0;  // 0 asks for a pooled process too
  ASSERT_EQ(api->checkSmsVerifyLoginAccount_v2("13800000000", kAppId, nullptr, &pooled), 0);
  EXPECT_GT(pooled, 0);
  EXPECT_EQ(api->checkSmsVerifyLoginAccount_v2("13800000000", kAppId, nullptr, nullptr), 16);
  // Refused while the default process has a request out: the slot is not marked by the refusal.
  api->resetLoginProcess_v2();
  onQueue(api, [&] {
    ctx(0)->isInProcoess_v2 = 0;
    sdk->userLoginProcessManager().defaultUserLoginProcess()->iInProcess = 1;
  });
  tag = -1;
  EXPECT_EQ(api->checkSmsVerifyLoginAccount_v2("13800000000", kAppId, nullptr, &tag), 6);
  EXPECT_EQ(ctx(0)->isInProcoess_v2.load(), 0);
}

}  // namespace
}  // namespace sorvel::test
