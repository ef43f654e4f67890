/*
 * Runs AuthListCache::update and checks the property list it leaves on disk. The tests read the
 * file back through readList and compare whole arrays, so the order of entries, the type of each
 * value and the absence of extra keys all count. Two tests call update directly, one of them over
 * content written beforehand; the last reaches the file through the launched app.
 */
#include "app/AuthListCache.h"

#include "platform/fs/AppFolders.h"
#include "platform/plist/PropertyList.h"
#include "tests/app/AppFixture.h"

namespace {
using namespace platform;

// A missing file, one that does not parse and one whose root is no array all read as an empty
// list.
PlistValue::Array readList() {
  auto bytes = readFile(AuthListCache::path());
  if (!bytes) return {};
  auto v = readPropertyList(std::span<const uint8_t>(*bytes));
  return v && v->array() ? *v->array() : PlistValue::Array{};
}

// Without a user the key is left out, so an entry holding an empty username would not compare
// equal.
PlistValue entry(const std::string& title, int type, std::optional<std::string> user) {
  PlistValue::Dictionary d{{"title", PlistValue(title)}, {"type", PlistValue(type)}};
  if (user) d.emplace("username", PlistValue(*user));
  return PlistValue(std::move(d));
}

class AuthListCacheTest : public kuile::test::AppFixture {};

TEST_F(AuthListCacheTest, OneEntryPerTypeWhoseUsernameFollowsTheLatestAuthorisation) {
  AppResources::setStringTable("Localizable", {{"TEXT_SINA_WEIBO", "Microblog"}});
  // The first half of each pair, such as "u1", appears in no expected entry: only the name is
  // stored.
  AuthListCache::update(1, {"u1", "alice"});
  AuthListCache::update(6, {"u2", "bob"});
  AuthListCache::update(99, {"u3", std::nullopt});
  EXPECT_EQ(readList(), (PlistValue::Array{entry("Microblog", 1, "alice"), entry("TEXT_MORVI", 6, "bob"),
                                           entry("TEXT_UNKNOWN", 99, std::nullopt)}));

  // The title stays as written even when the string table changes; only the username follows.
  AppResources::setStringTable("Localizable", {{"TEXT_SINA_WEIBO", "Renamed"}});
  // Type 1 is already listed, so its entry keeps first place and alice becomes carol; type 2 is
  // new and goes to the end.
  AuthListCache::update(1, {"u1", "carol"});
  AuthListCache::update(2, {"u4", "dave"});
  EXPECT_EQ(readList(),
            (PlistValue::Array{entry("Microblog", 1, "carol"), entry("TEXT_MORVI", 6, "bob"),
                               entry("TEXT_UNKNOWN", 99, std::nullopt), entry("TEXT_VORNEX_WEIBO", 2, "dave")}));
  // It names the user's accounts: owner-only.
  EXPECT_EQ(kuile::test::modeOf(AuthListCache::path()), 0600u);
  EXPECT_EQ(kuile::test::modeOf(AuthListCache::path().parent_path()), 0700u);
}

TEST_F(AuthListCacheTest, AnUnreadableFileStartsAnEmptyList) {
  ASSERT_TRUE(ensureDirectory(AppFolders::tmp()));
  ASSERT_TRUE(writeFileAtomically(AuthListCache::path(), std::string_view("<plist><dict>broken")));
  AuthListCache::update(6, {"u", "zoe"});
  EXPECT_EQ(readList(), PlistValue::Array{entry("TEXT_MORVI", 6, "zoe")});

  // A list of other things keeps them; a type written as text or as a real is read as an integer,
  // and a real beyond the integers matches nothing.
  auto typed = [](PlistValue type, const char* user) {
    return PlistValue(
        PlistValue::Dictionary{{"title", PlistValue("T")}, {"type", std::move(type)}, {"username", PlistValue(user)}});
  };
  const PlistValue::Array mixed{PlistValue("note"), typed(PlistValue(1e300), "far"), typed(PlistValue("6"), "old"),
                                typed(PlistValue(2.0), "two")};
  auto bytes = writePropertyList(PlistValue(mixed), PlistFormat::Xml);
  ASSERT_TRUE(writeFileAtomically(AuthListCache::path(), std::span<const uint8_t>(*bytes)));
  // The entry typed "6" matches 6: old becomes new, while its type stays text and nothing is
  // appended.
  AuthListCache::update(6, {"u", "new"});
  AuthListCache::update(2, {"u", "deux"});
  EXPECT_EQ(readList(), (PlistValue::Array{PlistValue("note"), typed(PlistValue(1e300), "far"),
                                           typed(PlistValue("6"), "new"), typed(PlistValue(2.0), "deux")}));
}

TEST_F(AuthListCacheTest, TheSharingPackagesNotificationUpdatesTheFile) {
  // The launch comes first because this test never calls update itself. The list is read straight
  // after the post, with no run of the main queue between.
  launch();
  SharePackage::shared().postUserInfoUpdate(ShareTypeSocialSpace, {"id", "nick"});
  EXPECT_EQ(readList(), PlistValue::Array{entry("TEXT_MORVI", 6, "nick")});
}

}  // namespace
