/*
 * Archives the app registration and setting records with the keyed archiver, reads them back
 * through a list of known classes and compares fields. A round trip alone would pass with any key
 * spelling used on both sides, so the first test also opens the raw property list and checks the
 * key names themselves. The second test also reads an archive that holds no keys, to pin the
 * values that fields get when their keys are absent.
 */
#include "bridges/chat/AppRegisterRecords.h"

#include <gtest/gtest.h>

using namespace lumo;
using namespace platform;

namespace {

// Ties each archived class name to the type built for it. Matching goes by name, which is how the
// archive written by Bare below comes back as an AppRegisterInfo.
ArchiveClassList classes() {
  ArchiveClassList c;
  c.add<AppRegisterInfo>("AppRegisterInfo").add<AppSettingItem>("AppSettingItem");
  return c;
}

// The archived object's own keys, straight from the archive's object table.
PlistValue::Dictionary rawObject(const std::vector<uint8_t>& archive) {
  auto plist = readPropertyList(archive);
  const auto& objects = *plist->find("$objects")->array();
  // The root entry under $top is not the object itself but a UID, the index of its slot in
  // $objects.
  const uint64_t root = plist->find("$top")->find("root")->uidValue()->value;
  return *objects.at(root).dictionary();
}

TEST(AppRegisterRecordsTest, RegisterInfoRoundTripsExceptRankWeight) {
  auto info = std::make_shared<AppRegisterInfo>();
  info->needUpdateInfo = info->needUpdateIcon = info->needUpdateWatermark = true;
  info->appAddedByUser = info->appCanShowNew = info->isNewApp = true;
  info->appInfoVer = 3;
  info->appName = "Kuile";
  info->appName4ZhTw = "tw";
  info->appName4EnUs = "en";
  info->appID = "lm1";
  info->appIdentifier = "com.example.kuile";
  info->appDescription = "d";
  info->appDescription4ZhTw = "dtw";
  info->appDescription4EnUs = "den";
  info->appInstallUrl = "https://example.com/i";
  info->appIconUrl = "https://example.com/ic";
  info->appWatermarkUrl = "https://example.com/w";
  // Above 2147483647, the signed 32-bit maximum, so a signed 32-bit step on the way would change
  // it.
  info->lastUpdateInfoTime = 4000000000u;
  info->lastUpdateWatermarkTime = 5;
  info->lastUpdateIconTime = 6;
  info->appTypeList = "1,2";
  info->appDevInfo = "dev";
  // Sets the highest and the lowest of 32 bits, so a narrower integer or a mishandled sign bit
  // would show.
  info->appInfoFlag = 0x80000001u;
  info->appUpdateVersion = 7;
  info->appDownloadUrl = "https://example.com/dl";
  info->appDownloadUrlMD5 = "abc";
  info->nextUpdateInfoTime = 8;
  // Must not be zero: reading back 0 then shows that the value did not travel through the archive.
  info->rankWeight = 99;
  auto archive = KeyedArchiver::archivedDataWithRootObject(info);
  ASSERT_TRUE(archive) << archive.error;

  auto back = KeyedUnarchiver::unarchivedObject(*archive, classes());
  ASSERT_TRUE(back) << back.error;
  auto read = back->objectAs<AppRegisterInfo>();
  ASSERT_TRUE(read);
  AppRegisterInfo expected = *info;
  expected.rankWeight = 0;
  EXPECT_EQ(read->description(), "{ name:Kuile appid:lm1}");
  EXPECT_EQ(read->lastUpdateInfoTime, 4000000000u);
  EXPECT_EQ(read->appInfoFlag, 0x80000001u);
  EXPECT_EQ(read->rankWeight, 0u);
  EXPECT_TRUE(read->needUpdateWatermark && read->appCanShowNew && read->isNewApp && read->appAddedByUser);
  EXPECT_EQ(read->appInstallUrl, expected.appInstallUrl);
  EXPECT_EQ(read->appDescription4ZhTw, "dtw");
  EXPECT_EQ(read->appDownloadUrlMD5, "abc");
  EXPECT_EQ(read->nextUpdateInfoTime, 8u);

  // The chat app's key spellings.
  const auto raw = rawObject(*archive);
  for (const char* key : {"needUpdateWaterMark", "added", "appcanshownew", "isnewapp", "description", "appurl",
                          "apptypelist", "nextupdateinfotime", "appdownloadurlmd5", "appiconurl"}) {
    EXPECT_TRUE(raw.contains(key)) << key;
  }
  EXPECT_FALSE(raw.contains("rankWeight"));
  // The archive key has a capital M where the field name has a small one, and the lookup is
  // case-sensitive.
  EXPECT_FALSE(raw.contains("needUpdateWatermark"));
}

TEST(AppRegisterRecordsTest, SettingItemRoundTripsAndMissingKeysReadEmpty) {
  auto item = std::make_shared<AppSettingItem>();
  item->appID = "lm1";
  item->openID = "o";
  item->flag = 0xFFFFFFFFu;
  item->appAddedByUser = true;
  auto archive = KeyedArchiver::archivedDataWithRootObject(item);
  ASSERT_TRUE(archive);
  auto read = KeyedUnarchiver::unarchivedObject(*archive, classes())->objectAs<AppSettingItem>();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->appID, "lm1");
  EXPECT_EQ(read->openID, "o");
  EXPECT_EQ(read->flag, 0xFFFFFFFFu);
  EXPECT_TRUE(read->appAddedByUser);

  // An archive of the class with no keys at all.
  class Bare : public Archivable {
   public:
    std::string className() const override { return "AppRegisterInfo"; }
    void encodeWithCoder(KeyedArchiver&) const override {}
    bool initWithCoder(KeyedUnarchiver&) override { return true; }
  };
  auto bare = KeyedArchiver::archivedDataWithRootObject(std::make_shared<Bare>());
  auto empty = KeyedUnarchiver::unarchivedObject(*bare, classes())->objectAs<AppRegisterInfo>();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->appName, "");
  EXPECT_EQ(empty->appInfoVer, 0u);
  EXPECT_FALSE(empty->appAddedByUser);
}

}  // namespace
