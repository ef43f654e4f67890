/*
 * Tests stored settings against real files in a temporary home. A value that is set stays a
 * pending change in memory; synchronize lays the pending changes over what the file holds at that
 * moment and writes the result, and a read prefers a pending change to the file. Handles of one
 * suite share this state within the process, while other processes meet it only through the file.
 * The tests play the other process by replacing the file themselves or by running a second
 * program.
 */
#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/device/BundleInfo.h"
#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "platform/plist/PropertyList.h"
#include "platform/text/Hex.h"
#include "tests/support/Bounded.h"
#include "tests/support/TempHome.h"
#include "tests/support/WithoutReadOverride.h"

namespace {
using kuile::test::modeOf;
using platform::hexString;
using platform::PlistFormat;
using platform::PlistValue;
using platform::UserDefaults;
namespace fs = std::filesystem;

// Reads the file without UserDefaults, so a check sees what was saved and not a pending change. A
// missing, unreadable or damaged file gives an empty dictionary, so a count of 0 alone does not
// prove that a file was written.
PlistValue::Dictionary fileContent(const fs::path& p) {
  auto bytes = platform::readFile(p);
  if (!bytes) return {};
  auto v = platform::readPropertyList(*bytes);
  return v && v->dictionary() ? *v->dictionary() : PlistValue::Dictionary{};
}

// Replaces the file as another process would.
void writeAsAnotherProcess(const fs::path& p, const PlistValue::Dictionary& content) {
  // A failed ASSERT returns from this helper only: the test is marked as failed, but its body goes
  // on.
  auto bytes = platform::writePropertyList(PlistValue(content), PlistFormat::Binary);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(platform::ensureDirectory(p.parent_path()));
  ASSERT_TRUE(platform::writeFileAtomically(p, *bytes.value));
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  // Both resets run while the temporary home exists, since members are built before the
  // constructor's body and destroyed after the destructor's.
  UserDefaultsTest() { UserDefaults::resetStandardUserDefaultsForTesting(); }
  ~UserDefaultsTest() override { UserDefaults::resetStandardUserDefaultsForTesting(); }
  kuile::test::TempHome home_;
};

TEST_F(UserDefaultsTest, StandardStoreIsAFileInTheHomeWrittenOnSynchronize) {
  auto& d = UserDefaults::standardUserDefaults();
  const fs::path file = home_.home() / "Library" / "Preferences" / "com.vornex.tolvadex.plist";
  EXPECT_EQ(d.path(), file);

  d.setInteger(1700000000, "KWD_SDK_DATA_SENT_TS");
  d.setObject("42", "LastAccessID");
  d.setObject(PlistValue::Data{1, 2}, "blob");
  EXPECT_EQ(d.integerForKey("KWD_SDK_DATA_SENT_TS"), 1700000000);  // seen before it is saved
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(d.synchronize());
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(fileContent(file).at("LastAccessID"), PlistValue("42"));

  // A fresh start reads the file; a removal reaches it on the next synchronize.
  UserDefaults::resetStandardUserDefaultsForTesting();
  auto& again = UserDefaults::standardUserDefaults();
  EXPECT_EQ(&again, &d);  // the singleton itself stays; its state was forgotten
  EXPECT_EQ(again.stringForKey("LastAccessID"), "42");
  again.removeObjectForKey("LastAccessID");
  // The file still holds the key here; the pending removal hides it.
  EXPECT_EQ(again.objectForKey("LastAccessID"), std::nullopt);
  ASSERT_TRUE(again.synchronize());
  EXPECT_EQ(fileContent(file).count("LastAccessID"), 0u);
  // Saving the removal takes out that key alone, and the rest of the file is carried over.
  EXPECT_EQ(fileContent(file).count("blob"), 1u);

  // The bundle identifier is a setting and names the file; it never leaves the folder.
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(UserDefaults::setBundleIdentifier(bad)) << bad;
  ASSERT_TRUE(UserDefaults::setBundleIdentifier("com.example.other"));
  EXPECT_EQ(again.path(), home_.home() / "Library" / "Preferences" / "com.example.other.plist");
  // The new name means another file, so values of the former one are not seen.
  EXPECT_EQ(again.objectForKey("blob"), std::nullopt);

  // Without a setting of its own it follows the main bundle.
  auto info = platform::BundleInfo::defaults();
  info.identifier = "com.example.main";
  platform::Bundle::setMain(info);
  // The reset also drops the identifier set above, which would otherwise go before the main
  // bundle's.
  UserDefaults::resetStandardUserDefaultsForTesting();
  EXPECT_EQ(again.path(), home_.home() / "Library" / "Preferences" / "com.example.main.plist");
  // The main bundle belongs to the whole process and the fixture does not restore it.
  platform::Bundle::resetForTesting();
}

TEST_F(UserDefaultsTest, SuitesLiveInTheSharedFolderAndHandlesShareState) {
  auto a = UserDefaults::initWithSuiteName("com.vornex.tolvadex.sorvelshare");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->path(), home_.shared() / "AppGroups" / "com.vornex.tolvadex.sorvelshare" / "Library" / "Preferences" /
                           "com.vornex.tolvadex.sorvelshare.plist");
  auto b = UserDefaults::initWithSuiteName("com.vornex.tolvadex.sorvelshare");
  a->setObject("v", "k");
  EXPECT_EQ(b->stringForKey("k"), "v");  // unsaved, yet one state in this process
  a.reset();
  ASSERT_TRUE(b->synchronize());  // the change outlived the handle it was made through
  EXPECT_EQ(modeOf(b->path()), 0600u);
  EXPECT_EQ(modeOf(b->path().parent_path()), 0700u);

  for (const char* bad : {"", ".", "..", "x/../../y", "/etc"}) {
    EXPECT_EQ(UserDefaults::initWithSuiteName(bad), nullptr) << bad;
  }
  // The length is given so that the view keeps the NUL; a C string would end there, and the file
  // system would be handed just "a".
  EXPECT_EQ(UserDefaults::initWithSuiteName(std::string_view("a\0b", 3)), nullptr);
}

TEST_F(UserDefaultsTest, TypedReadsConvert) {
  auto& d = UserDefaults::standardUserDefaults();
  // Conversions differ by type: 2.75 is cut to 2, "34abc" gives its leading 34, and "YES" is true
  // although its number is 0. An integer can be read as text, but a boolean or a real cannot.
  struct Case {
    const char* key;
    PlistValue value;
    int64_t integer;
    bool flag;
    double real;
    std::optional<std::string> text;
  } cases[] = {
      {"int", 12, 12, true, 12.0, "12"},
      {"zero", 0, 0, false, 0.0, "0"},
      {"true", true, 1, true, 1.0, std::nullopt},
      {"real", 2.75, 2, true, 2.75, std::nullopt},
      {"numeric text", "34abc", 34, true, 34.0, "34abc"},
      {"YES", "YES", 0, true, 0.0, "YES"},
      {"text", "nope", 0, false, 0.0, "nope"},
      {"data", PlistValue::Data{1}, 0, false, 0.0, std::nullopt},
  };
  for (const auto& c : cases) d.setObject(c.value, c.key);
  for (const auto& c : cases) {
    EXPECT_EQ(d.integerForKey(c.key), c.integer) << c.key;
    EXPECT_EQ(d.boolForKey(c.key), c.flag) << c.key;
    EXPECT_EQ(d.doubleForKey(c.key), c.real) << c.key;
    EXPECT_EQ(d.stringForKey(c.key), c.text) << c.key;
  }
  EXPECT_EQ(d.dataForKey("data"), PlistValue::Data{1});
  EXPECT_EQ(d.dataForKey("text"), std::nullopt);
  EXPECT_EQ(d.integerForKey("missing"), 0);
  EXPECT_EQ(d.stringForKey("missing"), std::nullopt);
  // The reads of "missing" above add no key: the count stays at the 8 cases.
  EXPECT_EQ(d.dictionaryRepresentation().size(), std::size(cases));
}

TEST_F(UserDefaultsTest, SynchronizeKeepsAnotherWritersChangesAndReadsSeeThem) {
  auto d = UserDefaults::initWithSuiteName("group.test");
  d->setObject("one", "shared");
  ASSERT_TRUE(d->synchronize());

  // Another writer replaces the file: a read notices without a synchronize.
  writeAsAnotherProcess(d->path(), {{"shared", "two"}, {"theirs", 1}});
  EXPECT_EQ(d->stringForKey("shared"), "two");

  // Our unsaved change goes over their file; their other key stays.
  d->setObject("three", "shared");
  d->setObject("x", "ours");
  writeAsAnotherProcess(d->path(), {{"shared", "two"}, {"theirs", 2}});
  ASSERT_TRUE(d->synchronize());
  // "shared" was changed here, so "three" wins over their "two"; "theirs" was not, so the file's
  // present 2 is taken and not the 1 read earlier.
  EXPECT_EQ(fileContent(d->path()), (PlistValue::Dictionary{{"shared", "three"}, {"theirs", 2}, {"ours", "x"}}));
}

TEST_F(UserDefaultsTest, ADamagedFileReadsAsEmptyAndIsReplaced) {
  auto d = UserDefaults::initWithSuiteName("group.damaged");
  ASSERT_TRUE(platform::ensureDirectory(d->path().parent_path()));
  // Starts like a binary property list, so the damage shows only when the content is parsed.
  ASSERT_TRUE(platform::writeFileAtomically(d->path(), std::string_view("bplist00 not really")));
  platform::SystemLogCapture log;
  EXPECT_EQ(d->objectForKey("k"), std::nullopt);
  EXPECT_NE(log.text().find("damaged"), std::string::npos) << log.text();
  d->setObject("v", "k");
  // Damaged content is given up and replaced, unlike a file that cannot be read, which the next
  // test shows is kept.
  ASSERT_TRUE(d->synchronize());
  EXPECT_EQ(fileContent(d->path()), (PlistValue::Dictionary{{"k", "v"}}));
}

// A file that is there but cannot be read (no access, a FIFO in its place) is never written over
// with the changes alone: synchronize fails, saying why, and the file keeps what it holds.
TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsNeitherWaitedOnNorWrittenOver) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "no access");
    auto d = std::shared_ptr<UserDefaults>(UserDefaults::initWithSuiteName(fifo ? "group.fifo" : "group.closed"));
    const fs::path file = d->path();
    if (fifo) {
      ASSERT_TRUE(platform::ensureDirectory(file.parent_path()));
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      writeAsAnotherProcess(file, {{"theirs", 1}});
      // Mode 0200 takes away reading but not writing, so it is the store's own refusal that
      // protects the content.
      ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
    }
    auto log = std::make_shared<platform::SystemLogCapture>();
    // Starts as true, so work that never stores its result cannot pass for the expected failure.
    auto synchronized = std::make_shared<std::atomic<bool>>(true);
    // The work holds its own shared references to the store and the flag, so both stay alive if it
    // outlasts the 20 seconds.
    const bool ended = kuile::test::endsWithin(
        [d, synchronized] {
          // Root can read a file whatever its mode, which would make the 0200 case readable.
          kuile::test::WithoutReadOverride asOwner;
          d->setObject("v", "ours");
          *synchronized = d->synchronize();
        },
        std::chrono::seconds(20));
    // O_NONBLOCK keeps this open from waiting in its turn: on a FIFO without a reader it fails at
    // once.
    if (!ended) ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets a waiting read go
    ASSERT_TRUE(ended) << "synchronize waited";
    EXPECT_FALSE(*synchronized);
    EXPECT_NE(log->text().find("cannot read " + file.string() + ": "), std::string::npos) << log->text();
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    // lstat looks at the entry itself, so this shows that the FIFO was not replaced by a regular
    // file.
    EXPECT_EQ(S_ISFIFO(st.st_mode), fifo);
    if (!fifo) {
      // Reading is allowed again only now, after synchronize has failed, so that the content can
      // be compared.
      ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
      EXPECT_EQ(fileContent(file), (PlistValue::Dictionary{{"theirs", 1}}));
    }
  }
}

TEST_F(UserDefaultsTest, ValuesTheFileCannotHoldStayPending) {
  auto d = UserDefaults::initWithSuiteName("group.pending");
  // The byte 0xff never occurs in valid UTF-8, so this text cannot be written to a property list.
  d->setObject("bad \xff text", "k");
  platform::SystemLogCapture log;
  EXPECT_FALSE(d->synchronize());
  EXPECT_FALSE(fs::exists(d->path()));
  // Takes the place of the pending value that blocked the save, so the next synchronize can
  // succeed.
  d->setObject("fine", "k");
  EXPECT_TRUE(d->synchronize());
  EXPECT_EQ(fileContent(d->path()), (PlistValue::Dictionary{{"k", "fine"}}));
}

class UserDefaultsCrossProcess : public UserDefaultsTest {
 protected:
  // Returns the second app's exit status; the tests expect 0 when a command worked and 1 when the
  // key it asked for is not there.
  int second(std::vector<std::string> args, std::string* out = nullptr) {
    return home_.runSecondApp(std::move(args), out);
  }
};

TEST_F(UserDefaultsCrossProcess, SuiteWrittenHereIsReadByTheSecondAppAndBack) {
  const std::string group = "com.vornex.tolvadex.sorvelshare";
  auto suite = UserDefaults::initWithSuiteName(group);
  // Holds a zero byte and 0xff, which would not survive being handled as text, hence the
  // comparison in hex.
  const std::vector<uint8_t> sig{0x62, 0x70, 0x00, 0xff};
  suite->setObject(sig, "sorvelSig");
  suite->setObject("from us", "note");
  ASSERT_TRUE(suite->synchronize());

  std::string out;
  ASSERT_EQ(second({"suite-get-hex", group, "sorvelSig"}, &out), 0);
  EXPECT_EQ(out, hexString(sig) + "\n");
  out.clear();
  ASSERT_EQ(second({"suite-get", group, "note"}, &out), 0);
  EXPECT_EQ(out, "from us\n");

  // Their write reaches us, and survives our home being wiped.
  ASSERT_EQ(second({"suite-set", group, "reply", "from them"}), 0);
  ASSERT_EQ(second({"suite-remove", group, "note"}), 0);
  // Suites live in the shared folder, outside the home, so this must not touch them.
  home_.wipeHome();
  EXPECT_EQ(suite->stringForKey("reply"), "from them");
  // Our "note" was already saved and is no longer pending, so it does not hide their removal.
  EXPECT_EQ(suite->objectForKey("note"), std::nullopt);
  EXPECT_EQ(suite->dataForKey("sorvelSig"), sig);

  // Standard stores are each app's own.
  UserDefaults::standardUserDefaults().setObject("ours", "k");
  ASSERT_TRUE(UserDefaults::standardUserDefaults().synchronize());
  // The second app looks in its own standard store, where "k" has not been set yet; below, its own
  // "k" leaves ours alone.
  EXPECT_EQ(second({"defaults-get", "k"}), 1);
  ASSERT_EQ(second({"defaults-set", "k", "theirs"}), 0);
  EXPECT_EQ(UserDefaults::standardUserDefaults().stringForKey("k"), "ours");
  EXPECT_EQ(second({"suite-get", group, "missing"}), 1);
}

TEST_F(UserDefaultsCrossProcess, ConcurrentWritersNeitherDamageNorLoseKeys) {
  constexpr int kSets = 40;
  const std::string group = "group.contended";
  auto suite = UserDefaults::initWithSuiteName(group);
  // Each writer has its own key prefix, so no key is legitimately overwritten and a missing one
  // means a lost update.
  const pid_t a = home_.startSecondApp({"suite-hammer", group, "a", std::to_string(kSets)});
  const pid_t b = home_.startSecondApp({"suite-hammer", group, "b", std::to_string(kSets)});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (int i = 0; i < kSets; ++i) {
    suite->setInteger(i, "c" + std::to_string(i));
    // Saving after every key makes the three writers' read, merge and replace steps overlap as
    // often as possible; if two could interleave, the later replace would drop the other's key.
    ASSERT_TRUE(suite->synchronize());
  }
  EXPECT_EQ(kuile::test::waitProcess(a), 0);
  EXPECT_EQ(kuile::test::waitProcess(b), 0);
  const auto all = fileContent(suite->path());
  // Three writers with 40 keys each leave 120. The file is read only after both children have
  // ended, so no write is still to come.
  EXPECT_EQ(all.size(), 3u * kSets);
  for (const char* prefix : {"a", "b", "c"}) {
    for (int i = 0; i < kSets; ++i) {
      auto it = all.find(prefix + std::to_string(i));
      ASSERT_NE(it, all.end()) << prefix << i;
      EXPECT_EQ(it->second, PlistValue(i));
    }
  }
}

}  // namespace
