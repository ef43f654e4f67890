// The main login object's SMS-verify steps.

#include "tests/login/sdk/MainObjectFixture.h"

namespace sorvel::test {
namespace {

using namespace main_object;

TEST_F(SorvSdkTest, SmsVerifyCodeStepMakesANewPasswordEachTime) {
  // Eight different bytes are used so that a wrong byte order in the digest below cannot pass
  // unnoticed.
  sorvelPlatformInfo->setDdwSmsVerifyLoginMUin(0x0102030405060708ULL);
  std::vector<Bytes> stored;
  for (int round = 0; round < 2; ++round) {
    q([&] {
      auto p = process();
      // The first round's request leaves the process in flight, so the flag is cleared again
      // before the second.
      p->iInProcess = 0;
      auto given = std::make_shared<SorvTlv_0x126>();
      given->wVer = 3;
      given->randData = Bytes{9, 8, 7};
      p->addBasicTlv(given);
    });
    ASSERT_EQ(q([&] { return sdk->checkSmsVerifyLoginCode("13800000000", "123456"); }), 0);
    auto p = sorvelPlatformInfo->mVerifyLoginPassWordMd5();
    ASSERT_TRUE(p && p->size() == 16);
    stored.push_back(*p);
    auto f = lastFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->subCmd, 18);
    // The expected 0x184 is the MD5 of 24 bytes: the 16-byte password digest, then the number with
    // its high byte first. Shift 56 gives 01, shift 48 gives 02, and shift 0 gives 08.
    Bytes joined = *p;
    for (int shift = 56; shift >= 0; shift -= 8) joined.push_back(static_cast<uint8_t>(0x0102030405060708ULL >> shift));
    const auto s = kuile::test::testMd5(joined);
    ASSERT_NE(f->find(0x184), nullptr);
    EXPECT_EQ(f->find(0x184)->value, Bytes(s.begin(), s.end()));
    const auto* rec127 = f->find(0x127);
    ASSERT_NE(rec127, nullptr);
    // The wVer of 3 from the 0x126 record returns as the first two bytes of 0x127, 00 03.
    EXPECT_EQ(rec127->value[0], 0x00);
    EXPECT_EQ(rec127->value[1], 0x03);
    EXPECT_EQ(sorvelPlatformInfo->cSmsVerifyLoginFlag(), 1);
    EXPECT_EQ(sorvelPlatformInfo->SmsVerifyLoginPhone(), std::optional<std::string>("13800000000"));
    q([&] { EXPECT_EQ(process()->iLoginState, 12); });
  }
  // Phone, code and number were the same in both rounds, so the difference comes from the new
  // password.
  EXPECT_NE(stored[0], stored[1]);
}

}  // namespace
}  // namespace sorvel::test
