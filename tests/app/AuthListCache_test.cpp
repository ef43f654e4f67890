#include "app/AuthListCache.h"

#include "platform/fs/AppFolders.h"
#include "platform/plist/PropertyList.h"
#include "tests/app/AppFixture.h"

namespace {
using namespace platform;

PlistValue::Array readList() {
  auto bytes = readFile(AuthListCache::path());
  if (!bytes) return {};
  auto v = readPropertyList(std::span<const uint8_t>(*bytes));
  return v && v->array() ? *v->array() : PlistValue::Array{};
}

PlistValue entry(const std::string& title, int type, std::optional<std::string> user) {
  PlistValue::Dictionary d{{"title", PlistValue(title)}, {"type", PlistValue(type)}};
  if (user) d.emplace("username", PlistValue(*user));
  return PlistValue(std::move(d));
}

class AuthListCacheTest : public kuile::test::AppFixture {};

TEST_F(AuthListCacheTest, OneEntryPerTypeWhoseUsernameFollowsTheLatestAuthorisation) {
  AppResources::setStringTable("Localizable", {{"TEXT_SINA_WEIBO", "Microblog"}});
  AuthListCache::update(1, {"u1", "alice"});
  AuthListCache::update(6, {"u2", "bob"});
  AuthListCache::update(99, {"u3", std::nullopt});
  EXPECT_EQ(readList(), (PlistValue::Array{entry("Microblog", 1, "alice"), entry("TEXT_MORVI", 6, "bob"),
                                           entry("TEXT_UNKNOWN", 99, std::nullopt)}));

  // The title stays as written even when the string table changes; only the username follows.
  AppResources::setStringTable("Localizable", {{"TEXT_SINA_WEIBO", "Renamed"}});
  AuthListCache::update(1, {"u1", "carol"});
  AuthListCache::update(2, {"u4", "dave"});
  EXPECT_EQ(readList(), (PlistValue::Array{entry("Microblog", 1, "carol"), entry("TEXT_MORVI", 6, "bob"),
                                           entry("TEXT_UNKNOWN", 99, std::nullopt),
                                           entry("TEXT_VORNEX_WEIBO", 2, "dave")}));
}

TEST_F(AuthListCacheTest, AnUnreadableFileStartsAnEmptyList) {
  ASSERT_TRUE(ensureDirectory(AppFolders::tmp()));
  ASSERT_TRUE(writeFileAtomically(AuthListCache::path(), std::string_view("<plist><dict>broken")));
  AuthListCache::update(6, {"u", "zoe"});
  EXPECT_EQ(readList(), PlistValue::Array{entry("TEXT_MORVI", 6, "zoe")});

  // A list of other things keeps them; an entry whose type is text still matches by its number.
  auto mixed = writePropertyList(PlistValue(PlistValue::Array{PlistValue("note"), entry("T", 6, "old")}),
                                 PlistFormat::Xml);
  ASSERT_TRUE(writeFileAtomically(AuthListCache::path(), std::span<const uint8_t>(*mixed)));
  AuthListCache::update(6, {"u", "new"});
  EXPECT_EQ(readList(), (PlistValue::Array{PlistValue("note"), entry("T", 6, "new")}));
}

TEST_F(AuthListCacheTest, TheSharingPackagesNotificationUpdatesTheFile) {
  launch();
  SharePackage::shared().postUserInfoUpdate(ShareTypeSocialSpace, {"id", "nick"});
  EXPECT_EQ(readList(), PlistValue::Array{entry("TEXT_MORVI", 6, "nick")});
}

}  // namespace
