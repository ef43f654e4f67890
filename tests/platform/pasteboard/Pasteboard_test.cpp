/*
 * Exercises pasteboards as files in one folder that two apps share. Calls go through Pasteboard,
 * and several tests then look at the folder itself for file count, modes, damage or rewrites. A
 * handle is expected to follow the stored state: a change made through another handle, by removal
 * or by the second process shows at the next read. PasteboardTest gives a test its own home, and
 * PasteboardCrossProcess adds a second app that is run with pb- commands and answers with an exit
 * code and hex text.
 */
#include "platform/pasteboard/Pasteboard.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs/AppFolders.h"
#include "platform/pasteboard/PasteboardFile.h"
#include "platform/text/Hex.h"
#include "tests/support/FileStamps.h"
#include "tests/support/TempHome.h"

namespace {
using kuile::test::modeOf;
using platform::hexString;
using platform::Pasteboard;
namespace fs = std::filesystem;

// Copies the characters without a terminating zero, so b("x") is one byte long.
std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

// GoogleTest builds a new fixture for every test, so home_ is replaced each time. The tests rely
// on that: they expect the general pasteboard to start out empty.
class PasteboardTest : public ::testing::Test {
 protected:
  kuile::test::TempHome home_;
};

TEST_F(PasteboardTest, NamedPasteboardsAreFoundCreatedAndRemoved) {
  // With false a name is only looked up and null means absent; with true a missing pasteboard is
  // made.
  EXPECT_EQ(Pasteboard::pasteboardWithName("com.vornex.sorvel.acclist", false), nullptr);
  auto pb = Pasteboard::pasteboardWithName("com.vornex.sorvel.acclist", true);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb->name(), "com.vornex.sorvel.acclist");
  EXPECT_FALSE(pb->isPersistent());
  ASSERT_TRUE(pb->setPersistent(true));
  EXPECT_TRUE(pb->isPersistent());
  EXPECT_TRUE(pb->pasteboardTypes().empty());

  // Created again, it is the same pasteboard with what it holds.
  ASSERT_TRUE(pb->setData(b("blob"), "com.vornex.sorvel.acclist.data"));
  auto again = Pasteboard::pasteboardWithName("com.vornex.sorvel.acclist", true);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->dataForPasteboardType("com.vornex.sorvel.acclist.data"), b("blob"));

  EXPECT_TRUE(Pasteboard::removePasteboardWithName("com.vornex.sorvel.acclist"));
  EXPECT_FALSE(Pasteboard::removePasteboardWithName("com.vornex.sorvel.acclist"));
  EXPECT_EQ(Pasteboard::pasteboardWithName("com.vornex.sorvel.acclist", false), nullptr);
  // A handle of a removed pasteboard neither reads nor brings it back.
  EXPECT_FALSE(pb->dataForPasteboardType("com.vornex.sorvel.acclist.data"));
  EXPECT_FALSE(pb->setData(b("late"), "com.vornex.sorvel.acclist.data"));
  EXPECT_EQ(Pasteboard::pasteboardWithName("com.vornex.sorvel.acclist", false), nullptr);

  // An empty name and one of 1025 bytes give null even when creation is asked for, so a caller
  // that passes names through has to check the result.
  EXPECT_EQ(Pasteboard::pasteboardWithName("", true), nullptr);
  EXPECT_EQ(Pasteboard::pasteboardWithName(std::string(1025, 'n'), true), nullptr);
}

TEST_F(PasteboardTest, SettingOneTypeKeepsTheOthers) {
  auto pb = Pasteboard::generalPasteboard();
  ASSERT_TRUE(pb->setData(b("large data"), "com.vornex.ruz.api.apiLargeData"));
  ASSERT_TRUE(pb->setData(b("archive"), "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(pb->setData(b("replaced"), "com.vornex.ruz.api.apiLargeData"));
  ASSERT_TRUE(pb->setData({}, "content"));  // empty data is data, not absence

  // Types come back in the order they were first set. The first one had its data replaced after
  // the second was added, and that does not move it.
  EXPECT_EQ(pb->pasteboardTypes(), (std::vector<std::string>{"com.vornex.ruz.api.apiLargeData",
                                                             "0123456789abcdef0123456789abcdef", "content"}));
  EXPECT_EQ(pb->dataForPasteboardType("com.vornex.ruz.api.apiLargeData"), b("replaced"));
  // Compares with an optional that holds an empty vector; a type that was never set gives an
  // optional with nothing in it, as the next line shows.
  EXPECT_EQ(pb->dataForPasteboardType("content"), std::vector<uint8_t>{});
  EXPECT_FALSE(pb->dataForPasteboardType("missing"));

  ASSERT_TRUE(pb->removeDataForPasteboardType("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(pb->dataForPasteboardType("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(pb->pasteboardTypes().size(), 2u);
  ASSERT_TRUE(pb->clear());
  EXPECT_TRUE(pb->pasteboardTypes().empty());
}

TEST_F(PasteboardTest, StringsAreUtf8) {
  auto pb = Pasteboard::pasteboardWithName("com.vornex", true);
  ASSERT_NE(pb, nullptr);
  ASSERT_TRUE(pb->setString("设备 token", "yrkDeviceToken"));
  EXPECT_EQ(pb->stringForPasteboardType("yrkDeviceToken"), "设备 token");
  ASSERT_TRUE(pb->setString("plain"));
  EXPECT_EQ(pb->string(), "plain");
  EXPECT_EQ(pb->dataForPasteboardType(Pasteboard::kPlainTextType), b("plain"));

  // Malformed in different ways: a byte UTF-8 never uses, a two-byte and a three-byte sequence cut
  // short, an overlong form of '/' (0x2F), the surrogate U+D800, and U+110000, one past the last
  // code point. setData takes them all, since data need not be text; reading them as a string is
  // where they are refused.
  const std::string notText[] = {"\xff", "\xc3", "\xe6\xb0", "\xc0\xaf", "\xed\xa0\x80", "ok\xf4\x90\x80\x80"};
  for (const auto& bytes : notText) {
    ASSERT_TRUE(pb->setData(b(bytes), "t"));
    EXPECT_FALSE(pb->stringForPasteboardType("t")) << bytes.size();
  }
  EXPECT_FALSE(pb->stringForPasteboardType("never set"));
}

TEST_F(PasteboardTest, LimitsAreKept) {
  auto pb = Pasteboard::pasteboardWithName("limits", true);
  ASSERT_NE(pb, nullptr);
  EXPECT_FALSE(pb->setData(b("x"), ""));
  EXPECT_FALSE(pb->setData(b("x"), std::string(1025, 't')));
  // Fills the pasteboard to its last free type with empty data, so the refusal after the loop is
  // about the number of types and not about size.
  for (size_t i = 0; i < platform::PasteboardFileLimits::kMaxTypes; ++i) {
    ASSERT_TRUE(pb->setData({}, "type" + std::to_string(i)));
  }
  EXPECT_FALSE(pb->setData({}, "one too many"));
  // Replacing type0 adds no type, so it works at the limit.
  EXPECT_TRUE(pb->setData(b("still settable"), "type0"));
  // The data alone is as large as a whole file may be, which leaves no room for the name and the
  // other types. The refused call must leave the stored content as it was, which the read of type0
  // confirms.
  EXPECT_FALSE(pb->setData(std::vector<uint8_t>(platform::PasteboardFileLimits::kMaxFileBytes), "type1"));
  EXPECT_EQ(pb->dataForPasteboardType("type0"), b("still settable"));
}

TEST_F(PasteboardTest, NamesFromOutsideStayInTheFolder) {
  // Besides the climbing and absolute paths there is a length case: 600 slashes, each escaped as
  // %2f, would make 1800 characters, far more than the 255 that file names are held to.
  const std::string names[] = {"../../escape", "/abs/path", "..", ".", "a/../../b", std::string(600, '/')};
  for (const auto& name : names) {
    auto pb = Pasteboard::pasteboardWithName(name, true);
    ASSERT_NE(pb, nullptr) << name;
    ASSERT_TRUE(pb->setData(b(name), "t")) << name;
  }
  // Read back in a second pass, after all the writes: had two names shared a file, the later write
  // would have replaced the data of the earlier one.
  for (const auto& name : names) {
    auto pb = Pasteboard::pasteboardWithName(name, false);
    ASSERT_NE(pb, nullptr) << name;
    EXPECT_EQ(pb->dataForPasteboardType("t"), b(name));
  }
  // Each landed in a file of its own directly in the folder, beside the lock file only.
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(Pasteboard::folder())) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    ++files;
  }
  EXPECT_EQ(files, std::size(names) + 1);
}

TEST_F(PasteboardTest, DamagedFilesReadAsAbsent) {
  ASSERT_TRUE(Pasteboard::generalPasteboard()->setData(b("x"), "t"));
  ASSERT_NE(Pasteboard::pasteboardWithName("named", true), nullptr);
  auto general = Pasteboard::folder() / platform::pasteboardFileName(Pasteboard::kGeneralPasteboardName);
  auto named = Pasteboard::folder() / platform::pasteboardFileName("named");
  ASSERT_TRUE(platform::writeFileAtomically(general, std::string_view("KPB1 damaged")));
  ASSERT_TRUE(platform::writeFileAtomically(named, std::string_view("")));

  // A lookup treats the unreadable file as a missing pasteboard, while the general pasteboard is
  // still handed out and merely reads as empty.
  EXPECT_EQ(Pasteboard::pasteboardWithName("named", false), nullptr);
  auto gp = Pasteboard::generalPasteboard();
  EXPECT_TRUE(gp->pasteboardTypes().empty());
  EXPECT_FALSE(gp->dataForPasteboardType("t"));
  ASSERT_TRUE(gp->setData(b("y"), "u"));  // starts afresh
  EXPECT_EQ(gp->pasteboardTypes(), std::vector<std::string>{"u"});
  EXPECT_NE(Pasteboard::pasteboardWithName("named", true), nullptr);

  // A file another name's hash landed on is not taken for this pasteboard.
  platform::PasteboardContent other;
  // The file is valid in itself; what gives it away is the name stored in the content, "someone
  // else" instead of "named". Removal has to compare it too, or it would delete a pasteboard it
  // was not asked for.
  other.name = "someone else";
  other.persistent = true;
  ASSERT_TRUE(platform::writeFileAtomically(named, platform::encodePasteboardFile(other)));
  EXPECT_EQ(Pasteboard::pasteboardWithName("named", false), nullptr);
  EXPECT_FALSE(Pasteboard::removePasteboardWithName("named"));
}

TEST_F(PasteboardTest, GeneralAndUniquePasteboards) {
  auto general = Pasteboard::generalPasteboard();
  EXPECT_TRUE(general->isPersistent());
  // The general pasteboard refuses removal under its own name, though that name works for an
  // ordinary lookup.
  EXPECT_FALSE(Pasteboard::removePasteboardWithName(Pasteboard::kGeneralPasteboardName));
  ASSERT_TRUE(general->setData(b("g"), "t"));
  auto byName = Pasteboard::pasteboardWithName(Pasteboard::kGeneralPasteboardName, false);
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(byName->dataForPasteboardType("t"), b("g"));

  auto one = Pasteboard::pasteboardWithUniqueName();
  auto two = Pasteboard::pasteboardWithUniqueName();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->name(), two->name());
  EXPECT_NE(Pasteboard::pasteboardWithName(one->name(), false), nullptr);
}

TEST_F(PasteboardTest, FilesAreOwnerOnlyInTheSharedFolder) {
  ASSERT_TRUE(Pasteboard::generalPasteboard()->setData(b("x"), "t"));
  EXPECT_EQ(Pasteboard::folder(), home_.shared() / "Pasteboards");
  EXPECT_EQ(modeOf(Pasteboard::folder()), 0700u);
  // The loop takes in every entry of the folder, so the lock file has to be 0600 as well as the
  // pasteboard's own file.
  for (auto& e : fs::directory_iterator(Pasteboard::folder())) EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
}

// --- The second app on the same machine: its own home, the same shared folder. ---

class PasteboardCrossProcess : public PasteboardTest {
 protected:
  // Runs one command in the second app and returns its exit code. As the tests use it, 0 is
  // success, 1 is a pasteboard that cannot be found and 3 is a pasteboard without the wanted type.
  int second(std::vector<std::string> args, std::string* out = nullptr) {
    return home_.runSecondApp(std::move(args), out);
  }
};

TEST_F(PasteboardCrossProcess, EachAppSeesTheOthersWritesAlsoAfterAWipedHome) {
  auto guids = Pasteboard::pasteboardWithName("com.vornex.sorvel.guidlist", true);
  ASSERT_NE(guids, nullptr);
  ASSERT_TRUE(guids->setPersistent(true));
  ASSERT_TRUE(guids->setData(std::vector<uint8_t>(16, 0x11), "com.vornex.sorvel.guidlist.data"));
  ASSERT_TRUE(Pasteboard::generalPasteboard()->setData(b("ours"), "content"));

  std::string out;
  ASSERT_EQ(second({"pb-get", "com.vornex.sorvel.guidlist", "com.vornex.sorvel.guidlist.data"}, &out), 0);
  // Output is hex followed by a newline: sixteen bytes of 0x11 print as '1' repeated 32 times.
  EXPECT_EQ(out, std::string(32, '1') + "\n");
  out.clear();
  // In the second app's commands "-" stands for the general pasteboard.
  ASSERT_EQ(second({"pb-get", "-", "content"}, &out), 0);
  EXPECT_EQ(out, hexString("ours") + "\n");

  // The other app appends a GUID and adds a type of its own; ours stays.
  ASSERT_EQ(second({"pb-set", "com.vornex.sorvel.guidlist", "com.vornex.sorvel.guidlist.data",
                    std::string(32, '1') + std::string(32, '2')}),
            0);
  ASSERT_EQ(second({"pb-set", "-", "com.vornex.theirs", hexString("theirs")}), 0);
  ASSERT_EQ(second({"pb-set", "lumo_register", "content", hexString("registration")}), 0);

  // guids is a handle from before the wipe and is used again after it, so its reads must depend on
  // the shared folder and not on anything kept in the home.
  home_.wipeHome();
  std::vector<uint8_t> expected(16, 0x11);
  expected.insert(expected.end(), 16, 0x22);
  EXPECT_EQ(guids->dataForPasteboardType("com.vornex.sorvel.guidlist.data"), expected);
  auto general = Pasteboard::generalPasteboard();
  EXPECT_EQ(general->dataForPasteboardType("content"), b("ours"));
  EXPECT_EQ(general->dataForPasteboardType("com.vornex.theirs"), b("theirs"));
  auto registration = Pasteboard::pasteboardWithName("lumo_register", false);
  ASSERT_NE(registration, nullptr);
  // The second app created this one with pb-set, which leaves a pasteboard persistent unless
  // "transient" is given as the last argument. That is why it outlives the process that made it.
  EXPECT_TRUE(registration->isPersistent());
  EXPECT_EQ(registration->dataForPasteboardType("content"), b("registration"));

  ASSERT_TRUE(Pasteboard::removePasteboardWithName("lumo_register"));
  EXPECT_EQ(second({"pb-get", "lumo_register", "content"}), 1);
  out.clear();
  ASSERT_EQ(second({"pb-types", "-"}, &out), 0);
  EXPECT_EQ(out, "content\ncom.vornex.theirs\n");
}

TEST_F(PasteboardCrossProcess, SettingWhatItHoldsWritesNothingAndAChangeReachesTheOtherApp) {
  auto pb = Pasteboard::pasteboardWithName("lumo_register", true);
  ASSERT_NE(pb, nullptr);
  ASSERT_TRUE(pb->setPersistent(true));
  ASSERT_TRUE(pb->setData(b("registration"), "content"));
  const fs::path file = Pasteboard::folder() / platform::pasteboardFileName("lumo_register");
  // Stamp of the file after its last real write. The calls that follow repeat held values or
  // remove a missing type, here and in the other process, and the stamp must stay equal through
  // all of them.
  const auto written = kuile::test::fileStamp(file);
  ASSERT_TRUE(written);

  // The bridges mark and fill their pasteboards at every start, with what they already hold.
  ASSERT_TRUE(pb->setPersistent(true));
  ASSERT_TRUE(pb->setData(b("registration"), "content"));
  ASSERT_TRUE(pb->removeDataForPasteboardType("absent"));
  ASSERT_EQ(second({"pb-set", "lumo_register", "content", hexString("registration")}), 0);
  EXPECT_EQ(kuile::test::fileStamp(file), written);
  ASSERT_TRUE(Pasteboard::generalPasteboard()->setData(b("x"), "t"));
  const auto general =
      kuile::test::fileStamp(Pasteboard::folder() / platform::pasteboardFileName(Pasteboard::kGeneralPasteboardName));
  ASSERT_TRUE(Pasteboard::generalPasteboard()->setData(b("x"), "t"));
  EXPECT_EQ(
      kuile::test::fileStamp(Pasteboard::folder() / platform::pasteboardFileName(Pasteboard::kGeneralPasteboardName)),
      general);

  // A change is written and the other app reads it; its change reaches us.
  ASSERT_TRUE(pb->setData(b("registration 2"), "content"));
  // Shows that the stamp does react to a rewrite, which is what gives the equal stamps above their
  // meaning.
  EXPECT_NE(kuile::test::fileStamp(file), written);
  std::string out;
  ASSERT_EQ(second({"pb-get", "lumo_register", "content"}, &out), 0);
  EXPECT_EQ(out, hexString("registration 2") + "\n");
  ASSERT_EQ(second({"pb-set", "lumo_register", "content", hexString("registration 3")}), 0);
  EXPECT_EQ(pb->dataForPasteboardType("content"), b("registration 3"));
  ASSERT_TRUE(pb->removeDataForPasteboardType("content"));
  EXPECT_EQ(second({"pb-get", "lumo_register", "content"}), 3);
}

TEST_F(PasteboardCrossProcess, APasteboardNotMadePersistentEndsWithItsCreator) {
  ASSERT_EQ(second({"pb-set", "transient.board", "t", "00", "transient"}), 0);
  ASSERT_EQ(second({"pb-set", "persistent.board", "t", "01"}), 0);
  // The creating process has ended by now, so both the lookup here and a new run of the second app
  // must find the pasteboard gone.
  EXPECT_EQ(Pasteboard::pasteboardWithName("transient.board", false), nullptr);
  EXPECT_EQ(second({"pb-get", "transient.board", "t"}), 1);
  auto kept = Pasteboard::pasteboardWithName("persistent.board", false);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->dataForPasteboardType("t"), std::vector<uint8_t>{0x01});

  // Ours lives while we do, and the other app sees it.
  auto ours = Pasteboard::pasteboardWithName("our.transient", true);
  ASSERT_NE(ours, nullptr);
  ASSERT_TRUE(ours->setData(b("x"), "t"));
  std::string out;
  ASSERT_EQ(second({"pb-get", "our.transient", "t"}, &out), 0);
  EXPECT_EQ(out, hexString("x") + "\n");
}

TEST_F(PasteboardCrossProcess, ConcurrentSetsNeitherDamageNorLoseChanges) {
  // Three processes write one type each, and one file holds all three types. A set therefore has
  // to carry the other two along, and overlapping sets could drop each other's change if reading
  // and writing were not done as one step.
  constexpr int kSets = 40;
  auto pb = Pasteboard::pasteboardWithName("contended", true);
  ASSERT_NE(pb, nullptr);
  ASSERT_TRUE(pb->setPersistent(true));

  // Both processes are started without waiting, so that they overlap the loop below. They are
  // collected with waitProcess before the final values are read.
  const pid_t a = home_.startSecondApp({"pb-hammer", "contended", "a", std::to_string(kSets)}, "a");
  // From here on b is a process id and hides the b() helper, so this test stores its values
  // through setString.
  const pid_t b = home_.startSecondApp({"pb-hammer", "contended", "b", std::to_string(kSets)}, "b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (int i = 0; i < kSets; ++i) {
    EXPECT_TRUE(pb->setString("c:" + std::to_string(i), "c"));
    // Every read in the middle of it all finds a whole pasteboard.
    EXPECT_TRUE(pb->stringForPasteboardType("c"));
  }
  EXPECT_EQ(kuile::test::waitProcess(a), 0);
  EXPECT_EQ(kuile::test::waitProcess(b), 0);
  // Counting starts at 0, so the last of 40 sets leaves "a:39". An older number would mean that
  // another writer had put back a stale copy of this type.
  EXPECT_EQ(pb->stringForPasteboardType("a"), "a:" + std::to_string(kSets - 1));
  EXPECT_EQ(pb->stringForPasteboardType("b"), "b:" + std::to_string(kSets - 1));
  EXPECT_EQ(pb->stringForPasteboardType("c"), "c:" + std::to_string(kSets - 1));
  // The persistent flag belongs to the same content and has to come through the sets of all three
  // writers.
  EXPECT_TRUE(pb->isPersistent());
  // No temporary file left behind.
  for (auto& e : fs::directory_iterator(Pasteboard::folder())) {
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  }
}

}  // namespace
