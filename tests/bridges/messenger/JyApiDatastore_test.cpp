// The datastore's pasteboards, the plug-in registration record, the bridge log's cut and the
// online-status reply reader.

#include "bridges/messenger/JyApiDatastore.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/fs/AppFolders.h"
#include "platform/pasteboard/Pasteboard.h"
#include "tests/bridges/messenger/MessengerFixture.h"

using namespace jyapi;
using namespace messenger_test;
using platform::ArchivedObject;

namespace {

// Exercises what the bridge keeps outside a single message: plug-in records and large data on
// pasteboards, icons taken from the app's resources, and the log file; it also checks the list
// type and the reader for online-status replies. Registration tests write through JyApi or the
// datastore, then decode the pasteboard bytes themselves with registrations(), so they see what
// another app would see. The datastore is one shared instance, so steps within a test depend on
// the ones before. Tests of plain functions and lists run without the fixture.
class JyApiDatastoreTest : public MessengerTest {
 protected:
  // A missing pasteboard, missing data and an unreadable list all come back as no records. Null
  // entries are passed over, so a position in the result can differ from the position in the
  // stored list.
  std::vector<std::shared_ptr<JyPluginMetadata>> registrations() {
    std::vector<std::shared_ptr<JyPluginMetadata>> out;
    auto pb = platform::Pasteboard::pasteboardWithName(kRegisterPluginPasteboard, false);
    if (!pb) return out;
    auto data = pb->dataForPasteboardType(kRegisterPluginPasteboard);
    if (!data) return out;
    auto list = JyDataArray::read(*data);
    if (!list) return out;
    for (const auto& e : list->array)
      if (e) out.push_back(JyPluginMetadata::read(*e));
    return out;
  }
  // The stream does not create folders and its state is not checked, so "res" must exist before
  // the first call.
  void writeResource(const std::string& name, const std::string& content) {
    std::ofstream(home_.root() / "res" / name, std::ios::binary) << content;
  }
};

TEST_F(JyApiDatastoreTest, RegisteringAgainReplacesOnlyThisAppsRecord) {
  auto other = std::make_shared<JyPluginMetadata>();
  other->bundleIdentifier = "com.example.other";
  other->scheme = "JYOTHER";
  // The other app's record goes in first, so that a registration which rewrote the list from
  // scratch would lose it and fail the count below.
  ASSERT_EQ(JyApiDatastore::instance().registerWithMetadata(other), 0);
  JyApi::registerPluginWithId("JY0000AAAA");
  JyApi::registerPluginWithId("JY0000BBBB");
  auto records = registrations();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->scheme, "JYOTHER");
  // Two registrations of this app leave one record, with the later scheme. Records are matched by
  // bundle identifier, not by scheme, or "JY0000AAAA" would still be there.
  EXPECT_EQ(records[1]->scheme, "JY0000BBBB");
  EXPECT_EQ(records[1]->bundleIdentifier, "com.vornex.tolvadex");
  EXPECT_EQ(records[1]->displayName, platform::BundleInfo::defaults().displayName);
  // Registering also updates the datastore's own scheme and appName, which later conversions read.
  EXPECT_EQ(JyApiDatastore::instance().scheme, "JY0000BBBB");
  EXPECT_EQ(JyApiDatastore::instance().appName, platform::BundleInfo::defaults().displayName);
  // A null record is answered with -1, where success is 0.
  EXPECT_EQ(JyApiDatastore::instance().registerWithMetadata(nullptr), -1);
}

TEST_F(JyApiDatastoreTest, AppsRegisteringAtTheSameTimeKeepEveryRecord) {
  // Each writer stands for another app: its own record, registered twice, all at once.
  constexpr int kApps = 6;
  // All records live in one pasteboard value, so adding one means rewriting the whole list. If two
  // writers overlapped, the later one could put back a list without the other's record.
  std::vector<std::thread> apps;
  for (int n = 0; n < kApps; ++n)
    apps.emplace_back([n] {
      for (int round = 0; round < 2; ++round) {
        auto m = std::make_shared<JyPluginMetadata>();
        m->bundleIdentifier = "com.example.app" + std::to_string(n);
        m->scheme = "JY" + std::to_string(n) + "-" + std::to_string(round);
        EXPECT_EQ(JyApiDatastore::instance().registerWithMetadata(m), 0);
      }
    });
  // The records may be read only after all writers are done; the threads also have to be joined
  // before the vector is destroyed.
  for (auto& t : apps) t.join();
  auto records = registrations();
  ASSERT_EQ(records.size(), static_cast<size_t>(kApps));
  // The threads finish in any order, so the schemes are compared as a set and not by position.
  std::set<std::string> schemes;
  for (const auto& r : records) schemes.insert(r->scheme.value_or(""));
  // The suffix "-1" marks the second round: twelve registrations must end as six records, each
  // holding its app's later scheme.
  for (int n = 0; n < kApps; ++n) EXPECT_TRUE(schemes.count("JY" + std::to_string(n) + "-1")) << n;
}

TEST(JyDataArrayTest, ListOperations) {
  auto a = JyDataArray::arrayWithObjectArray({ArchivedObject(std::string("a")), ArchivedObject(nullptr)});
  ASSERT_EQ(a->count(), 2u);
  EXPECT_FALSE(a->array[1]);  // an absent element is the null marker
  // Adding null is ignored, although a list may be built with a null element, as above.
  a->addObject(ArchivedObject(nullptr));
  EXPECT_EQ(a->count(), 2u);
  // Index 2 equals the count and is out of range; replacing does not append. The next line has a
  // valid index but is refused for its null value.
  EXPECT_FALSE(a->replaceObjectAtIndex(2, ArchivedObject(std::string("z"))));
  EXPECT_FALSE(a->replaceObjectAtIndex(0, ArchivedObject(nullptr)));
  auto item = std::make_shared<JyApiAdItem>();
  item->title = "ad";
  EXPECT_TRUE(a->replaceObjectAtIndex(1, item));
  // Decoded with the caller's reader: an entry of another class reads as null.
  auto items = a->objectArray(&unarchiveAdItem);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0]);
  ASSERT_TRUE(items[1]);
  EXPECT_EQ(items[1]->title, "ad");
  EXPECT_FALSE(a->removeObjectAtIndex(2));
  EXPECT_TRUE(a->removeObjectAtIndex(0));
  EXPECT_EQ(a->count(), 1u);
  a->removeAllObjects();
  EXPECT_EQ(a->count(), 0u);
}

// Icons are taken in list order until two are found, so "c.png" is left out of the first case.
// Names that lead to no usable file use up no place: in the second case "noext", "missing.png" and
// the empty file are passed over and "c.png" is taken. Without a list "icon.png" is used. The
// wanted numbers are file sizes in bytes.
TEST_F(JyApiDatastoreTest, IconSelection) {
  std::filesystem::create_directories(home_.root() / "res");
  platform::AppResources::setResourcePath(home_.root() / "res");
  writeResource("a.png", "A");
  writeResource("b.png", "BB");
  writeResource("c.png", "CCC");
  writeResource("empty.png", "");
  writeResource("icon.png", "ICON");
  struct Case {
    std::optional<std::vector<std::string>> list;
    std::map<std::string, size_t> want;
  } cases[] = {
      {std::vector<std::string>{"a.png", "b.png", "c.png"}, {{"a.png", 1}, {"b.png", 2}}},
      {std::vector<std::string>{"noext", "missing.png", "empty.png", "c.png"}, {{"c.png", 3}}},
      {std::nullopt, {{"icon.png", 4}}},
  };
  for (const auto& c : cases) {
    auto info = platform::BundleInfo::defaults();
    info.iconFiles = c.list;
    info.iconFile.reset();
    // The bundle information must be in place before registering, because the icons are chosen at
    // that moment.
    platform::Bundle::setMain(info);
    JyApi::registerPluginWithId("JY00000001");
    auto records = registrations();
    // The same app registers in each round, so its record is replaced and the count stays at one.
    ASSERT_EQ(records.size(), 1u);
    std::map<std::string, size_t> got;
    for (const auto& [k, v] : records[0]->iconFiles) got[k] = v.size();
    EXPECT_EQ(got, c.want);
  }
  // The last case's bundle information is still set, so this asks for the fallback again with its
  // file gone. The record is written all the same, just without icons.
  std::filesystem::remove(home_.root() / "res" / "icon.png");
  JyApi::registerPluginWithId("JY00000001");
  EXPECT_TRUE(registrations()[0]->iconFiles.empty());
}

TEST_F(JyApiDatastoreTest, PasteboardKindsAndLargeDataPlaces) {
  // A name belongs to the kind of pasteboard first asked for: once "x.one" holds an object, asking
  // for an array under it gives null. Asking again for the same kind gives the same instance.
  ASSERT_TRUE(JyPasteboardMgr::getObjectPasteboardByName("x.one"));
  EXPECT_FALSE(JyPasteboardMgr::getArrayPasteboardByName("x.one"));
  EXPECT_FALSE(JyPasteboardMgr::getObjectPasteboardByName(""));
  EXPECT_EQ(JyPasteboardMgr::getObjectPasteboardByName("x.one"), JyPasteboardMgr::getObjectPasteboardByName("x.one"));

  auto& store = JyApiDatastore::instance();
  ArchivedObject::Dictionary large{{"file_data", ArchivedObject(Bytes{1, 2})}};
  ASSERT_EQ(store.setApiLargeData(large), 0);
  ASSERT_TRUE(store.getApiLargeData());
  EXPECT_EQ(*store.getApiLargeData()->at("file_data").data(), (Bytes{1, 2}));

  // With the messenger answering "mjyopensdkapiV2://", large data goes to the general pasteboard.
  store.clearApiLargeData();
  installMessenger({"ruz", "mjyopensdkapiV2"});
  ASSERT_EQ(store.setApiLargeData(large), 0);
  EXPECT_FALSE(store.getApiLargeData());
  ASSERT_TRUE(store.getApiLargeDataByGeneralPastboard());
  store.clearApiLargeData();
  // Clearing reaches the general pasteboard too, not just the named one.
  EXPECT_FALSE(store.getApiLargeDataByGeneralPastboard());

  // Array pasteboard: replace and remove with their bounds; foreign content starts afresh.
  auto arr = JyPasteboardMgr::getArrayPasteboardByName("x.list");
  // Before the first addition there is no list at all, which is reported as absent and not as
  // empty.
  EXPECT_FALSE(arr->objectArray());
  EXPECT_FALSE(arr->removeObjectAtIndex(0));
  arr->addObject(ArchivedObject(std::string("a")));
  arr->addObject(ArchivedObject(std::string("b")));
  // An index beyond the end changes nothing; the new element is not appended.
  arr->replaceObjectAtIndex(5, ArchivedObject(std::string("z")));
  EXPECT_EQ(arr->objectArray()->size(), 2u);
  EXPECT_TRUE(arr->removeObjectAtIndex(0));
  EXPECT_EQ(arr->objectArray()->size(), 1u);
  EXPECT_TRUE(platform::Pasteboard::pasteboardWithName("x.list", false)->setData(Bytes{1, 2, 3}, "x.list"));
  // Three loose bytes are no archive, so the list reads as absent. The next addition does not fail
  // on them but begins a new list, hence one element and not two.
  EXPECT_FALSE(arr->objectArray());
  arr->addObject(ArchivedObject(std::string("c")));
  EXPECT_EQ(arr->objectArray()->size(), 1u);

  auto msg = JyApiMessage::messageWithObject(JyApiTextObject::objectWithText("stored"), 4);
  ASSERT_EQ(store.setApiMessage(msg), 0);
  EXPECT_EQ(store.getApiMessage()->type, 4u);
  store.clearApiMessage();
  EXPECT_FALSE(store.getApiMessage());
}

// At 1048577 bytes, one above the limit, the last 524288 bytes are kept and the new header follows
// them. At exactly 1048576 the file stays whole and the header is appended.
TEST_F(JyApiDatastoreTest, LogIsCutAboveOneMebibyteAtFirstUse) {
  const auto path = platform::AppFolders::documents() / "JyApi.log";
  for (const uintmax_t size : {uintmax_t{1048577}, uintmax_t{1048576}}) {
    SCOPED_TRACE(size);
    std::filesystem::create_directories(path.parent_path());
    {
      // The inner block closes the stream, so the full size is on disk before the log looks at the
      // file.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      // "HEAD" takes four bytes, so the filler is four shorter and the file has exactly the wanted
      // size.
      std::string body(size - 4, 'x');
      out << "HEAD" << body;
    }
    // The cut and the header belong to the first line logged; without this reset the second size
    // would never be checked.
    JyApiLogResetForTesting();
    JYAPI_LOG("line %d", 7);
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t header = all.find("\n\n\n\n\n********** BEGIN LOG ON ");
    ASSERT_NE(header, std::string::npos);
    // The header directly follows the old content, so its position is the number of bytes kept.
    EXPECT_EQ(header, size > 1048576 ? 524288u : size);
    // "HEAD" sits at the very start, so it survives only if nothing was cut; it shows that the
    // oldest part is what goes.
    EXPECT_EQ(all.rfind("HEAD", 0) == 0, size <= 1048576);
    EXPECT_NE(all.find("-JYAPI- JyApiDatastore_test.cpp:"), std::string::npos);
    EXPECT_NE(all.find(" line 7\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "JyApiTemp.log"));
  }
}

TEST(JyApiLogTest, FileNameOfALine) {
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {{"a/b/JyApi.cpp", "JyApi.cpp"}, {"JyApi.cpp", "JyApi.cpp"}, {"dir/", ""}, {nullptr, ""}, {"", ""}};
  // A null path is given a word of its own, as streaming a null character pointer is undefined.
  for (const auto& c : cases) EXPECT_EQ(JyApiGetLastPathComponent(c.path), c.want) << (c.path ? c.path : "null");
  const std::string longName = "src/" + std::string(70, 'n');
  // The name is limited to 63 characters and its beginning is kept: 70 become 63.
  EXPECT_EQ(JyApiGetLastPathComponent(longName.c_str()), std::string(63, 'n'));
}

// An entry counts only if closed by ";", and its eleventh character is the status: "1" is YES, "0"
// is NO, anything else leaves the number out. Entries are matched to numbers by position, so the
// short first entry still uses up "A" and the next goes to "B". Entries beyond the given numbers
// are dropped.
TEST(JyOnlineStatus, ReplyTable) {
  const std::vector<std::string> uins{"A", "B"};
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* reply;
    M want;
  } cases[] = {
      {"xxxxxxxxxx1;xxxxxxxxxx0;", {{"A", "YES"}, {"B", "NO"}}},
      {"xxxxxxxxxx1", {}},
      {"short;xxxxxxxxxx0;", {{"B", "NO"}}},
      {"xxxxxxxxxx0;xxxxxxxxxx1;xxxxxxxxxx1;", {{"A", "NO"}, {"B", "YES"}}},
      {"xxxxxxxxxx2;xxxxxxxxxx1;", {{"B", "YES"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(JyOpenApiUtility::dictionaryWithReturnString(c.reply, uins), c.want) << c.reply;
  // A colon follows each number, the last one included.
  EXPECT_EQ(JyOpenApiUtility::urlStringWithJyUinsArray(uins),
            JyApiSettings::current().onlineStatusHost + "/getonline?Type=1&A:B:");
}

}  // namespace
