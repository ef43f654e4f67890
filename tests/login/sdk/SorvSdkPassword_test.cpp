// The main login object's password login and its picture step.

#include "tests/login/sdk/MainObjectFixture.h"

namespace sorvel::test {
namespace {

using namespace main_object;

TEST_F(SorvSdkTest, PasswordLoginRequest) {
  // Two inputs are normalised on the way: " 10001 " loses its spaces, and the 20-character
  // password is cut to its first 16, as the stored value below shows.
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd(" 10001 ", kAppId, std::string("abcdefghijklmnopqrst"), 0x40, 1); }),
            0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 9);
  EXPECT_EQ(f->uin, 10001u);
  // The login adds 0xC0 to the bits asked for. 0x40 is already part of 0xC0, so the value sent is
  // 0xC0.
  EXPECT_EQ(getSig(*f), 0x40u | 0xC0u);
  EXPECT_EQ(f->find(0x8), nullptr);  // no language set
  q([&] {
    auto p = process();
    EXPECT_EQ(p->iLoginState, 1);
    EXPECT_EQ(p->iInProcess, 1);  // in flight while the request is out
    // std::get throws if the variant holds another alternative, so this also requires the password
    // to be kept as text.
    EXPECT_EQ(std::get<std::string>(p->tmpUserPasswd()), "abcdefghijklmnop");
  });
  EXPECT_EQ(sorvelPlatformInfo->lastLoginUserAccount(), std::optional<std::string>("10001"));
  // A follow-up while it is out is refused.
  EXPECT_EQ(q([&] { return sdk->checkPictureAndLogin("10001", "abcd"); }), 6);
}

TEST_F(SorvSdkTest, UnmappedNameAsksForItsNumberFirst) {
  // Without a known number the request goes out with uin 0 and carries the name in 0x112. The 0
  // returned means that this lookup was sent, not that the password was; state 2 tells it from the
  // state 1 of a password login.
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("someone@mail.test", kAppId, std::string("pw"), 0x40, 1); }), 0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 4);
  EXPECT_EQ(f->uin, 0u);
  ASSERT_NE(f->find(0x112), nullptr);
  EXPECT_EQ(std::string(f->find(0x112)->value.begin(), f->find(0x112)->value.end()), "someone@mail.test");
  q([&] {
    EXPECT_EQ(process()->iLoginState, 2);
    EXPECT_EQ(process()->iInProcess, 1);
  });
}

TEST_F(SorvSdkTest, UndecodableRememberedTicketEndsTheLoginWith5) {
  const Bytes garbage(40, 0x33);
  // The bytes have to be stored under the number first: with std::monostate for the password and
  // flag 16, the login takes the remembered ticket. The decode failure comes back directly as 5
  // and through no receiver.
  ASSERT_EQ(sorvelPlatformInfo->setSavePwdSigToConfig(garbage, std::nullopt, 10001), 1);
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("10001", kAppId, std::monostate{}, 0x40, 16); }), 5);
  q([&] { EXPECT_EQ(process()->iLoginState, 0); });
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(field(recs.back(), "type"), "login");
  EXPECT_EQ(field(recs.back(), "ltype"), "2");
  EXPECT_EQ(field(recs.back(), "rst1"), "5");
}

TEST_F(SorvSdkTest, PictureCheckAndFailedStep) {
  ASSERT_EQ(q([&] { return sdk->loginWithPasswd("10001", kAppId, std::string("pw"), 0x40, 1); }), 0);
  q([&] {
    auto p = process();
    // The login above left this flag at 1, and a follow-up would then be refused with 6. The acSig
    // put in below is what the check step sends back beside the typed code.
    p->iInProcess = 0;  // the picture prompt arrived
    auto picture = std::make_shared<SorvTlv_0x105>();
    picture->acSig = Bytes{0xAB, 0xCD};
    p->addBasicTlv(picture);
    p->addBasicTlv(std::make_shared<SorvTlv_Buff>(0x104, Bytes{1, 2}));
  });
  ASSERT_EQ(q([&] { return sdk->checkPictureAndLogin("10001", "wxyz"); }), 0);
  auto f = lastFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->subCmd, 2);
  const auto* code = f->find(0x2);
  ASSERT_NE(code, nullptr);
  // After the leading 0x0002 come two parts, each behind a two-byte length, high byte first: 00 04
  // and the text "wxyz", then 00 02 and the two acSig bytes.
  const Bytes expected{0x00, 0x02, 0x00, 0x04, 'w', 'x', 'y', 'z', 0x00, 0x02, 0xAB, 0xCD};
  EXPECT_EQ(code->value, expected);

  // A step whose send fails keeps the state and records a step.
  q([&] {
    process()->iInProcess = 0;
    // The adapter list is walked under its mutex. Both flags are cleared and the server list is
    // made unavailable as well, so the step finds no way out and returns 19.
    std::lock_guard lock(adaptersMutex);
    for (auto& a : adapters) {
      a->connected = false;
      a->connectOk = false;
    }
  });
  servers->available = false;
  EXPECT_EQ(q([&] { return sdk->refreshPictureData("10001"); }), 19);
  // State 1 is still the password login's, so the step can be tried again, while the undecodable
  // ticket above drops the process to 0.
  q([&] { EXPECT_EQ(process()->iLoginState, 1); });
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(field(recs.back(), "rst1"), "19");
}

}  // namespace
}  // namespace sorvel::test
