// The jump-login buffer handed between this app and another of the maker's apps (the second-app
// helper, a separate process), keyed by the device GUID.

#include <gtest/gtest.h>

#include <string>

#include "login/core/MemUserAppidSig.h"
#include "platform/text/Hex.h"
#include "tests/support/TempHome.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::hexString;

Bytes unhex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(platform::hexDigitValue(text[i]) << 4 | platform::hexDigitValue(text[i + 1])));
  }
  return out;
}

class CrossProcessJump : public ::testing::Test {
 protected:
  int second(std::vector<std::string> args, std::string* out) { return home_.runSecondApp(std::move(args), out); }
  kuile::test::TempHome home_;
  const Bytes guid_ =
      Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
};

TEST_F(CrossProcessJump, BufferMadeHereIsReadByTheSecondAppAndTheReverse) {
  MemUserAppidSig ours;
  ours.setUserUin(10001);
  auto tgt = std::make_shared<MemSig>();
  tgt->dwAppid = 16;
  tgt->sigName = "TGT";
  tgt->sig = Bytes{1, 2, 3, 4, 5};
  tgt->sigKey = Bytes(16, 0x6B);
  ours.setSig(tgt);
  Bytes buffer;
  ASSERT_TRUE(ours.encodeUserJumpLoginBuff(16, guid_, buffer));

  std::string out;
  ASSERT_EQ(second({"jump-decode", hexString(guid_), hexString(buffer)}, &out), 0);
  EXPECT_EQ(out, "10001|16|TGT|" + hexString(*tgt->sigKey) + "|0102030405\n");

  out.clear();
  ASSERT_EQ(second({"jump-encode", hexString(guid_), "20002", "17", hexString(Bytes(16, 0x2C)), "a0b0c0"}, &out), 0);
  ASSERT_TRUE(out.ends_with("\n"));
  MemUserAppidSig received;
  MemSig sig;
  ASSERT_EQ(received.decodeUserJumpLoginBuff(unhex(std::string_view(out).substr(0, out.size() - 1)), guid_, sig), 0);
  EXPECT_EQ(received.userUin(), 20002u);
  EXPECT_EQ(sig.dwAppid, 17u);
  EXPECT_EQ(sig.sigName, "TGT");
  EXPECT_EQ(sig.sig, (Bytes{0xA0, 0xB0, 0xC0}));
  EXPECT_EQ(sig.sigKey, Bytes(16, 0x2C));
}

}  // namespace
}  // namespace sorvel
