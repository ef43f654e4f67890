// The public interface's password requests: the password-class table, tag forms, the login again.

#include "tests/login/sdk/RequestsFixture.h"

namespace sorvel::test {
namespace {

using namespace requests;

// flag x password class: the interface refuses (16, nothing counted) or passes it on.
TEST_F(RequestsTest, PasswordClassTable) {
  // Checks which password requests the public interface refuses by itself and which it hands to
  // the login object. The flag decides the class of password that is accepted, and a refusal shows
  // as a code with the failure count unchanged. Later tests follow the tag that comes back and the
  // settings that a repeated login takes from the context of the first.
  const SorvSdk::Password none, text = std::string("secret"), data = Bytes(16, 0x11);
  struct Row {
    int32_t flag;
    const SorvSdk::Password* pwd;
    bool refused;
  };
  // Flag 1 takes text, the other flags take data, and a missing password passes for 1, 3, 7 and
  // 16.
  const Row rows[] = {
      {1, &none, false}, {1, &text, false},  {1, &data, true},  {3, &none, false},  {3, &text, true},
      {3, &data, false}, {7, &none, false},  {7, &text, true},  {7, &data, false},  {16, &none, false},
      {16, &text, true}, {16, &data, false}, {32, &text, true}, {32, &data, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "flag " << row.flag << " class " << row.pwd->index());
    const uint32_t before = api->dwFailedCount();
    const int32_t code = api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40, 0, nullptr, *row.pwd,
                                                               row.flag, nullptr);
    if (row.refused) {
      EXPECT_EQ(code, 16);
      EXPECT_EQ(api->dwFailedCount(), before);
    } else {
      // A request passed on may still fail further down, but then it must be counted exactly once.
      EXPECT_TRUE(code == 0 || api->dwFailedCount() == before + 1) << code;
    }
    // A row that was accepted leaves a login running, which would make the next row fail as busy.
    api->resetLoginProcess_v2();
    onQueue(api, [&] { ctx()->isInProcoess_v2 = 0; });
  }
}

TEST_F(RequestsTest, FlagSevenArrivesAsTheTicketLogin) {
  // No remembered ticket: the ticket login (16) ends with 5; a text-password login would not.
  EXPECT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40, std::monostate{}, 7, nullptr), 5);
  // Flag 16 given directly ends with the same 5, which shows that 7 took the same way.
  EXPECT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40, std::monostate{}, 16, nullptr),
            5);
}

TEST_F(RequestsTest, TagFormWritesOnlyOnSuccessAndTakesANilPointer) {
  int32_t tag = -7;
  EXPECT_EQ(api->getUserSigAndBasicInfoByLogin_v2("", kAppId, 0x40, std::string("s"), 1, nullptr, &tag), 22);
  // The tag keeps its -7 because the empty account was refused.
  EXPECT_EQ(tag, -7);
  EXPECT_EQ(
      api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40, std::string("s"), 1, nullptr, nullptr),
      0);
  ASSERT_EQ(
      api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x40, std::string("s"), 1, nullptr, &tag), 0);
  EXPECT_GT(tag, 0);
}

TEST_F(RequestsTest, LoginAgainChecksAccountAndClassAndUsesTheContextsSettings) {
  EXPECT_EQ(api->loginWithPasswd_v2("", std::string("s"), 1, nullptr), 22);
  EXPECT_EQ(api->loginWithPasswd_v2(std::to_string(kUin), Bytes(16, 1), 1, nullptr), 16);
  ASSERT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x1040, std::string("s"), 1, nullptr),
            0);
  // The first login ended without a reset of the context (as a refused answer leaves it).
  onQueue(api, [&] {
    auto p = sdk->userLoginProcessManager().defaultUserLoginProcess();
    // Both process fields and the context's mark have to be cleared, or the next login would be
    // turned away as busy.
    p->iInProcess = 0;
    p->iLoginState = kSorvStateIdle;
    ctx()->isInProcoess_v2 = 0;
  });
  EXPECT_EQ(api->loginWithPasswd_v2(std::to_string(kUin), std::string("s2"), 1, nullptr), 0);
  onQueue(api, [&] {
    auto p = sdk->userLoginProcessManager().defaultUserLoginProcess();
    // The second login names no app id or bitmap; 0x1040 can only have come from the context.
    EXPECT_EQ(p->dwTmpAppid, kAppId);
    EXPECT_EQ(p->dwTmpBitmap, 0x1040u);
  });
  EXPECT_EQ(api->dwFailedCount(), 0u);
}

}  // namespace
}  // namespace sorvel::test
