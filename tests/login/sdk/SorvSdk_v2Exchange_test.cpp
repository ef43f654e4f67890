// The public interface's exchange requests.

#include "tests/login/sdk/RequestsFixture.h"

namespace sorvel::test {
namespace {

using namespace requests;

// Plants a fresh TGT, asks for an open-platform ticket and checks that the exchange targets
// kOpenPlatformForAppid, with the caller's 0x5555 passed as the sub app id.
TEST_F(RequestsTest, OpenPlatformRequestExchangesForTheOpenPlatformsAppid) {
  storeWithTgt(kAppId, true);
  EXPECT_EQ(api->getOpenSig_v2(std::to_string(kUin), kAppId, 0x5555, 0x100, nullptr), 0);
  onQueue(api, [&] {
    auto p = sdk->userLoginProcessManager().defaultUserLoginProcess();
    EXPECT_EQ(p->dwTmpAppid, SorvSdk_v2::kOpenPlatformForAppid);
    EXPECT_EQ(p->dwTmpSubAppid, 0x5555u);
  });
  EXPECT_EQ(ctx()->isInProcoess_v2.load(), 1);
}

}  // namespace
}  // namespace sorvel::test
