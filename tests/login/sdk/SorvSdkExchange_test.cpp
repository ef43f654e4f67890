// The main login object's ticket exchanges: by stored ticket, jump buffer, TGT and D2.

#include "tests/login/sdk/MainObjectFixture.h"

namespace sorvel::test {
namespace {

using namespace main_object;

TEST_F(SorvSdkTest, ExchangeChoosesItsTicket) {
  // An unknown name: 16, reset, record ended with 16.
  EXPECT_EQ(q([&] { return sdk->loginByExchangeSig("nobody@mail.test", 0, kAppId, 0x40); }), 16);
  // The refusal leaves the process idle at state 0, unlike a start that sends a request: the
  // accepted exchange further down leaves state 3.
  q([&] { EXPECT_EQ(process()->iLoginState, 0); });
  // Even a refused exchange ends with a record, so an empty list fails here before back() is
  // called on it.
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(field(recs.back(), "type"), "exchg");
  EXPECT_EQ(field(recs.back(), "rst1"), "16");

  // Source 0 without a TGT for the destination: the store's top-priority app id.
  seedStore("10001", kOtherAppId);
  ASSERT_EQ(q([&] { return sdk->loginByExchangeSig("10001", 0, kAppId, 0x40); }), 0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 10);
  EXPECT_EQ(f->uin, 10001u);
  q([&] {
    EXPECT_EQ(process()->dwTmpByAppid, kOtherAppId);
    EXPECT_EQ(process()->iLoginState, 3);
  });
}

TEST_F(SorvSdkTest, JumpBufferMustDecodeAndBeForTheAccount) {
  const auto dictSize = [&] { return q([&] { return sorvelPlatformInfo->sigDictionary().size(); }); };
  // The size is taken before the bad buffer goes in, so an entry made for the account and left
  // behind by the failed decode would show as a difference.
  const size_t before = dictSize();
  EXPECT_EQ(q([&] { return sdk->loginByExchangeSig(Bytes(64, 0x5A), "10001", kAppId, 0x40, 0, nullptr); }), 5);
  EXPECT_EQ(dictSize(), before);
  q([&] { EXPECT_EQ(process()->iLoginState, 0); });

  seedStore("10002", kAppId);
  auto buffer = q([&] { return sdk->userSigBuff("10002", kAppId); });
  ASSERT_TRUE(buffer);
  // This buffer decodes but was made for 10002, so asking for 10001 gives 16 rather than the 5 of
  // an undecodable one, and no entry for 10001 may appear. The same bytes pass for 10002 next,
  // which shows that the account was refused and not the buffer.
  EXPECT_EQ(q([&] { return sdk->loginByExchangeSig(*buffer, "10001", kAppId, 0x40, 0, nullptr); }), 16);
  EXPECT_FALSE(q([&] { return sorvelPlatformInfo->sigDictionary().count("10001") != 0; }));
  EXPECT_EQ(q([&] { return sdk->loginByExchangeSig(*buffer, "10002", kAppId, 0x40, 0, nullptr); }), 0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 10);
  EXPECT_EQ(f->uin, 10002u);
}

TEST_F(SorvSdkTest, D2ExchangeSendsNoStaleSourceAndItsOwnFaceType) {
  // Plants a source app id as an earlier exchange would leave it. If the D2 path kept it, the
  // later check would read 0x7777 instead of 0.
  q([&] { process()->dwTmpByAppid = 0x7777; });
  ASSERT_EQ(
      q([&] { return sdk->loginByExchangeSig(ticket("TGT", 16), ticket("D2", 16), "10001", 16, 0x40, 0, nullptr); }),
      0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 11);
  EXPECT_NE(f->find(0x166), nullptr);
  q([&] { EXPECT_EQ(process()->dwTmpByAppid, 0u); });
  // The accepted exchange has moved the process on, so it is reset first; the 16 then comes from
  // the null D2 ticket.
  EXPECT_EQ(q([&] {
              process()->resetLoginProcess();
              return sdk->loginByExchangeSig(ticket("TGT", 16), nullptr, "10001", 16, 0x40, 0, nullptr);
            }),
            16);
}

}  // namespace
}  // namespace sorvel::test
