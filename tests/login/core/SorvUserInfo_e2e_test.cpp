// The shared account list between this app and another of the maker's apps (the second-app
// helper, a separate process with its own home) on the real pasteboard files.

#include <gtest/gtest.h>

#include <string>

#include "login/core/SorvUserInfo.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/text/Hex.h"
#include "tests/support/TempHome.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::hexString;

constexpr const char* kBoard = "com.vornex.sorvel.acclist";
constexpr const char* kType = "com.vornex.sorvel.acclist.data";

class CrossProcess : public ::testing::Test {
 protected:
  int second(std::vector<std::string> args, std::string* out = nullptr) {
    return home_.runSecondApp(std::move(args), out);
  }

  kuile::test::TempHome home_;
  // The device GUID is shared through its own pasteboard; the ids' key is the file key, which
  // both apps made from that GUID.
  const Bytes guid_ =
      Bytes{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
  const Bytes key_ = guid_;
};

TEST_F(CrossProcess, AccountListWrittenHereIsExtendedByTheSecondApp) {
  SorvUserInfo ours;
  ours.setDwUserUin(10001);
  ours.setSNickName("ours");
  ours.setSFaceUrl("http://face/ours.png");
  auto pb = platform::Pasteboard::pasteboardWithName(kBoard, true);
  ASSERT_NE(pb, nullptr);
  ASSERT_TRUE(pb->setPersistent(true));
  Bytes blob;
  ASSERT_EQ(SorvUserInfo::insertUserInfoToPasteboard(ours, guid_, key_, std::nullopt, blob), 0);
  ASSERT_TRUE(pb->setData(blob, kType));

  // The other app shows our account without learning its number...
  std::string out;
  ASSERT_EQ(second({"acclist-read", hexString(guid_)}, &out), 0);
  const std::string shown = "ours|http://face/ours.png|";
  ASSERT_TRUE(out.starts_with(shown)) << out;
  EXPECT_EQ(out.size(), shown.size() + 32 + 1) << "16 enciphered id bytes";
  // ...unless it holds the key, then inserts its own user.
  out.clear();
  ASSERT_EQ(second({"acclist-uins", hexString(guid_), hexString(key_)}, &out), 0);
  EXPECT_EQ(out, "10001|ours\n");
  out.clear();
  ASSERT_EQ(second({"acclist-insert", hexString(guid_), hexString(key_), "20002", "Zoë", "http://face/é.png"}, &out),
            0);
  EXPECT_EQ(out, "0\n");

  const auto extended = pb->dataForPasteboardType(kType);
  ASSERT_TRUE(extended);
  SorvUserInfo::UserDict dict;
  ASSERT_EQ(SorvUserInfo::_data2UserDict(*extended, guid_, key_, &dict), 0);
  ASSERT_EQ(dict.size(), 2u);
  EXPECT_EQ(dict.at(10001)->sNickName(), "ours");
  EXPECT_EQ(dict.at(10001)->sFaceUrl(), "http://face/ours.png");
  EXPECT_EQ(dict.at(20002)->sNickName(), "Zoë");
  EXPECT_EQ(dict.at(20002)->sFaceUrl(), "http://face/é.png");

  // Our delete leaves theirs, and they read the result.
  Bytes afterDelete;
  ASSERT_EQ(SorvUserInfo::deleteUserInfoFromPasteboard(10001, guid_, key_, *extended, afterDelete), 0);
  ASSERT_TRUE(pb->setData(afterDelete, kType));
  out.clear();
  ASSERT_EQ(second({"acclist-uins", hexString(guid_), hexString(key_)}, &out), 0);
  EXPECT_EQ(out, "20002|Zoë\n");
}

TEST_F(CrossProcess, AccountListUnderAnotherGuidIsNotReadByTheSecondApp) {
  auto pb = platform::Pasteboard::pasteboardWithName(kBoard, true);
  ASSERT_NE(pb, nullptr);
  ASSERT_TRUE(pb->setPersistent(true));
  SorvUserInfo ours;
  ours.setDwUserUin(10001);
  Bytes blob;
  ASSERT_EQ(SorvUserInfo::insertUserInfoToPasteboard(ours, guid_, key_, std::nullopt, blob), 0);
  ASSERT_TRUE(pb->setData(blob, kType));
  Bytes otherGuid = guid_;
  otherGuid[0] ^= 0xFF;
  EXPECT_EQ(second({"acclist-read", hexString(otherGuid)}), 3);

  // Inserting over a list it cannot read starts a fresh one rather than failing.
  ASSERT_EQ(second({"acclist-insert", hexString(otherGuid), hexString(key_), "20002", "theirs", ""}), 0);
  std::string out;
  ASSERT_EQ(second({"acclist-uins", hexString(otherGuid), hexString(key_)}, &out), 0);
  EXPECT_EQ(out, "20002|theirs\n");
}

}  // namespace
}  // namespace sorvel
