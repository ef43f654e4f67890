/*
 * Checks where the maker's shared token is kept and how single values are archived in the
 * keychain. The bundle identifier set for a test yields the company domain, and that domain names
 * the pasteboard that getMid and saveMid work on. A second process plays another app, so the tests
 * show the token crossing between apps. The keychain tests save and load through KwdKeyChain, then
 * look at the same entries through platform::Keychain.
 */
#include "analytics/KwdPasteboard.h"
#include "analytics/KwdKeyChain.h"
#include "platform/device/BundleInfo.h"
#include "platform/keychain/Keychain.h"
#include "platform/log/SystemLog.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/text/Hex.h"
#include "tests/analytics/AnalyticsFixture.h"

namespace kuile::test {
namespace {

class KwdPasteboardTest : public AnalyticsTest {
 protected:
  void TearDown() override {
    // The main bundle is static state shared by the whole process, so an identifier set here would
    // carry over into later tests.
    platform::Bundle::resetForTesting();
    AnalyticsTest::TearDown();
  }
  static void setBundleId(std::optional<std::string> id) {
    auto info = platform::BundleInfo::defaults();
    info.identifier = std::move(id);
    platform::Bundle::setMain(info);
  }
};

TEST_F(KwdPasteboardTest, CompanyDomainDropsTheLastComponent) {
  setBundleId("com.vornex.tolvadex");
  EXPECT_EQ(KwdPasteboard::getCompanyDomain(), "com.vornex");
  setBundleId("a.b.c.d");
  EXPECT_EQ(KwdPasteboard::getCompanyDomain(), "a.b.c");
  // With no dot there is no component left once the last is dropped, so the domain is empty.
  setBundleId("single");
  EXPECT_EQ(KwdPasteboard::getCompanyDomain(), "");
  // Without a domain nothing is stored or read.
  KwdPasteboard::set("k", "v");
  EXPECT_FALSE(KwdPasteboard::get("k"));
  EXPECT_EQ(KwdHelper::getInstance().getMid(), "0");
}

TEST_F(KwdPasteboardTest, MidFromAnotherAppOfTheMaker) {
  setBundleId("com.vornex.tolvadex");
  EXPECT_EQ(KwdHelper::getInstance().getMid(), "0");
  // Another process (another app of the maker) leaves the token on the company's pasteboard.
  const std::string token = "token-from-the-other-app";
  // The token travels as hex digits in the other process's arguments, and that process must exit
  // with 0 before the read below means anything.
  ASSERT_EQ(home_.runSecondApp({"pb-set", "com.vornex", KwdHelper::kMidKey,
                                platform::hexString(std::vector<uint8_t>(token.begin(), token.end()))}),
            0);
  EXPECT_EQ(KwdHelper::getInstance().getMid(), token);

  KwdHelper::getInstance().saveMid("ours");
  std::string out;
  ASSERT_EQ(home_.runSecondApp({"pb-get", "com.vornex", KwdHelper::kMidKey}, &out), 0);
  // Two hex digits stand for one byte, so the four letters take eight digits; anything printed
  // after them is ignored.
  EXPECT_EQ(out.substr(0, 8), "6f757273");  // "ours"
  auto board = platform::Pasteboard::pasteboardWithName("com.vornex", false);
  ASSERT_TRUE(board);
  EXPECT_TRUE(board->isPersistent());
  // An empty value counts as no token, so reading falls back to "0".
  KwdHelper::getInstance().saveMid("");
  EXPECT_EQ(KwdHelper::getInstance().getMid(), "0");
}

TEST_F(KwdPasteboardTest, KeychainKeepsOneArchivedValuePerKey) {
  EXPECT_FALSE(KwdKeyChain::load("k"));
  platform::ArchivedObject::Dictionary first{{"a", std::string("1")}};
  KwdKeyChain::save("k", platform::ArchivedObject(first));
  // The second save has another type, a string after a dictionary, and must replace the first
  // value instead of joining it.
  KwdKeyChain::save("k", platform::ArchivedObject(std::string("second")));
  auto loaded = KwdKeyChain::load("k");
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->string());
  EXPECT_EQ(*loaded->string(), "second");
  platform::KeychainItem any;
  auto query = KwdKeyChain::getKeychainQuery("k");
  EXPECT_EQ(platform::Keychain::load(query, &any), platform::KeychainStatus::Success);
  EXPECT_EQ(any.at(std::string(platform::kSecAttrService)), platform::keychainBytes("k"));
  // The mask keeps the permission bits of group and others, so 0700 gives 0 while 0750 would give
  // 050.
  EXPECT_EQ(modeOf(platform::Keychain::folder() / "items") & 0077, 0u);  // owner only
  KwdKeyChain::deleteItem("k");
  EXPECT_FALSE(KwdKeyChain::load("k"));
}

TEST_F(KwdPasteboardTest, ForeignBytesUnderTheKeyAreRefused) {
  platform::SystemLogCapture log;
  // Starting from the query load uses puts the raw bytes under the very entry it will look up,
  // bypassing the archiving done by save.
  auto item = KwdKeyChain::getKeychainQuery("bad");
  item[std::string(platform::kSecValueData)] = platform::keychainBytes("no archive here");
  ASSERT_EQ(platform::Keychain::add(item), platform::KeychainStatus::Success);
  EXPECT_FALSE(KwdKeyChain::load("bad"));
  EXPECT_NE(log.text().find("Unarchive of bad failed: "), std::string::npos);
}

}  // namespace
}  // namespace kuile::test
