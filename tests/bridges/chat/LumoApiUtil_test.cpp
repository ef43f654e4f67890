/*
 * Checks the bridge's helpers for system and screen tests, URL building, installed tests and
 * property lists. The system and screen answers are cached, so the tests change them through
 * useSystem, which resets the cache, except where the caching itself is under test. Installed
 * tests follow the scheme registry, and the published version comes from a named pasteboard that
 * the tests fill by hand.
 */
#include "bridges/chat/LumoApiUtil.h"

#include "platform/urls/AppUrls.h"
#include "tests/bridges/chat/ChatFixture.h"

using namespace lumo;
using namespace chat_test;
using platform::PlistValue;

using LumoApiUtilTest = ChatTest;

TEST_F(LumoApiUtilTest, SystemVersionAndScreenTables) {
  struct Case {
    const char* version;
    bool sevenPlus;
  };
  // The edge lies between 6.9 and 7.0, and a version that is not a number counts as below 7.
  for (const Case& c : {Case{"6.1.3", false}, Case{"6.9", false}, Case{"7.0", true}, Case{"7.0.4", true},
                        Case{"9.0", true}, Case{"abc", false}}) {
    useSystem(c.version);
    EXPECT_EQ(LumoApiUtil::isiOS7plus(), c.sevenPlus) << c.version;
  }
  for (double scale : {1.0, 2.0, 3.0}) {
    useSystem("9.0", scale);
    // Only a scale of exactly 2 counts, so a 3x screen answers false.
    EXPECT_EQ(LumoApiUtil::is2xScreen(), scale == 2.0) << scale;
  }
  // Cached: a later change of the system is not seen until the cache is reset.
  useSystem("6.0", 1.0);
  // These two calls fill the cache with false for both questions.
  EXPECT_FALSE(LumoApiUtil::isiOS7plus());
  EXPECT_FALSE(LumoApiUtil::is2xScreen());
  platform::DeviceOverrides o;
  o.systemVersion = "8.0";
  o.screen = platform::Screen{320, 568, 2.0};
  // Set directly and not through useSystem, which would reset the cache. Version 8.0 at scale 2
  // would otherwise turn both answers to true.
  platform::Device::setOverridesForTesting(o);
  EXPECT_FALSE(LumoApiUtil::isiOS7plus());
  EXPECT_FALSE(LumoApiUtil::is2xScreen());
}

TEST_F(LumoApiUtilTest, UrlForms) {
  EXPECT_EQ(LumoApiUtil::getLumoUrl("wx1"), "lumova://app/wx1/");
  EXPECT_EQ(LumoApiUtil::getLumoUrl(std::nullopt), std::nullopt);
  // An empty rest and an absent one give the same URL, with a single closing slash.
  EXPECT_EQ(LumoApiUtil::getLumoUrl("wx1", std::string("")), "lumova://app/wx1/");
  EXPECT_EQ(LumoApiUtil::getLumoUrl("wx1", std::nullopt), "lumova://app/wx1/");
  EXPECT_EQ(LumoApiUtil::getLumoUrl("wx1", std::string("sendreq/?")), "lumova://app/wx1/sendreq/?");
  EXPECT_EQ(LumoApiUtil::getAppUrl("wx1"), "wx1://");
  EXPECT_EQ(LumoApiUtil::getAppUrlWithPlatformId("wx1"), "wx1://platformId=lumo");
  EXPECT_EQ(LumoApiUtil::getAppUrlWithPlatformId("wx1", std::string("a=b")), "wx1://platformId=lumo/a=b");
  EXPECT_EQ(LumoApiUtil::getAppUrlWithPlatformId("wx1", std::string("")), "wx1://platformId=lumo");
  EXPECT_TRUE(LumoApiUtil::isAppOpenUrl("wx1://oauth?code=1", "wx1"));
  // The id must be followed directly by "://", so wx1 does not claim the URLs of wx12.
  EXPECT_FALSE(LumoApiUtil::isAppOpenUrl("wx12://x", "wx1"));
  EXPECT_FALSE(LumoApiUtil::isAppOpenUrl("wx1://x", std::nullopt));
}

TEST_F(LumoApiUtilTest, InstalledTestsAndPublishedVersion) {
  // The base fixture registers no schemes, so at first no app is installed, and the version is an
  // empty text.
  EXPECT_FALSE(LumoApiUtil::isLmoAppSupportApi());
  EXPECT_EQ(LumoApiUtil::getSDKVersion(), "");
  EXPECT_FALSE(LumoApiUtil::isAppInstalledWithCatchException("wx1"));
  ASSERT_TRUE(platform::AppUrls::registerSchemes("com.example.lumo", {"lumo", "lumova"}));
  ASSERT_TRUE(platform::AppUrls::registerSchemes("com.example.other", {"wx1"}));
  EXPECT_TRUE(LumoApiUtil::isLmoAppSupportApi());
  EXPECT_TRUE(LumoApiUtil::isAppInstalledWithCatchException("wx1"));
  EXPECT_TRUE(LumoApiUtil::isAppInstalledWithoutCatchException("wx1"));
  EXPECT_FALSE(LumoApiUtil::isAppInstalledWithoutCatchException(std::nullopt));
  // With the chat app installed but no version published, 1.0 is the answer.
  EXPECT_EQ(LumoApiUtil::getSDKVersion(), "1.0");
  EXPECT_TRUE(LumoApiUtil::launchApp("wx1"));
  EXPECT_EQ(platform::AppUrls::takeInbox("com.example.other").at(0).url, "wx1://");

  putRoot("lumo_sdk_infomation", {{"version", PlistValue("1.7.2")}});
  EXPECT_EQ(LumoApiUtil::getSDKVersion(), "1.7.2");
  // A number in place of a text counts as no published version, so the public call falls back to
  // 1.0.
  putRoot("lumo_sdk_infomation", {{"version", PlistValue(17)}});  // not a text
  EXPECT_EQ(LumoApiUtil::_internal_getSDKVersion(), std::nullopt);
  EXPECT_EQ(LumoApiUtil::getSDKVersion(), "1.0");
}

TEST_F(LumoApiUtilTest, PropertyListsRoundTripAndUnreadableBytesGiveNone) {
  PlistValue::Dictionary d{{"a", PlistValue("b")}, {"n", PlistValue(PlistValue::Data{1, 2})}};
  auto data = LumoApiUtil::dataFromPropertyList(PlistValue(d));
  ASSERT_TRUE(data);
  // A binary property list starts with these eight bytes, which shows the format that was written.
  EXPECT_EQ(std::string(data->begin(), data->begin() + 8), "bplist00");
  EXPECT_EQ(LumoApiUtil::propertyListFromData(data), PlistValue(d));
  const std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>";
  // Reading accepts the XML form too, although writing gives the binary one.
  EXPECT_EQ(LumoApiUtil::propertyListFromData(Bytes(bytes(xml))),
            PlistValue(PlistValue::Dictionary{{"a", PlistValue("b")}}));
  EXPECT_EQ(LumoApiUtil::propertyListFromData(Bytes(bytes("not a plist"))), std::nullopt);
  EXPECT_EQ(LumoApiUtil::propertyListFromData(Bytes()), std::nullopt);
  EXPECT_EQ(LumoApiUtil::dataFromPropertyList(std::nullopt), std::nullopt);
  // The byte 0xff cannot occur in UTF-8, so this text cannot be written, and the result is none.
  EXPECT_EQ(LumoApiUtil::dataFromPropertyList(PlistValue(std::string("\xff", 1))), std::nullopt);
}
