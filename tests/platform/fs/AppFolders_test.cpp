#include "platform/fs/AppFolders.h"
#include "platform/fs/HomeFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

#include "platform/fs/FileLock.h"
#include "platform/fs/FileProblems.h"
#include "platform/log/SystemLog.h"
#include "tests/support/Bounded.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempHome.h"
#include "tests/support/WithoutReadOverride.h"

namespace {
using kuile::test::modeOf;
using platform::AppFolders;
using platform::FileProtection;
namespace fs = std::filesystem;

TEST(AppFolders, SandboxFoldersLiveUnderTheHome) {
  kuile::test::TempHome home;
  EXPECT_EQ(AppFolders::home(), home.home());
  EXPECT_EQ(AppFolders::documents(), home.home() / "Documents");
  EXPECT_EQ(AppFolders::library(), home.home() / "Library");
  EXPECT_EQ(AppFolders::caches(), home.home() / "Library" / "Caches");
  EXPECT_EQ(AppFolders::tmp(), home.home() / "tmp");
  EXPECT_EQ(AppFolders::shared(), home.shared());
}

TEST(AppFolders, HomeFollowsTheEnvironmentThenXdg) {
  kuile::test::TempHome guard;
  const std::string xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  AppFolders::setHomeForTesting(std::nullopt);
  ::setenv("KUILE_HOME", "/some/where", 1);
  EXPECT_EQ(AppFolders::home(), fs::path("/some/where"));
  ::unsetenv("KUILE_HOME");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(AppFolders::home(), fs::path("/xdg/kuile/home"));
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  AppFolders::setHomeForTesting(guard.home());
}

// A test that makes no TempHome of its own still never reaches the user's home: the test main
// points every default at a folder of the test process.
TEST(AppFolders, TestsWithoutATempHomeStayInTheTestProcesssFolder) {
  const char* root = std::getenv("KUILE_TEST_ROOT");
  ASSERT_TRUE(root && *root);
  for (const fs::path& p : {AppFolders::home(), AppFolders::shared(), fs::temp_directory_path()}) {
    EXPECT_TRUE(p.string().starts_with(std::string(root) + "/")) << p;
  }
  ::unsetenv("KUILE_HOME");
  EXPECT_TRUE(AppFolders::home().string().starts_with(std::string(root) + "/")) << AppFolders::home();
  ::setenv("KUILE_HOME", (fs::path(root) / "home").c_str(), 1);
}

TEST(AppFolders, AtomicWriteReplacesContentAndAppliesModes) {
  kuile::test::TempHome home;
  const fs::path secret = home.home() / "Library" / "Keys" / "file";
  ASSERT_TRUE(platform::writeFileAtomically(secret, std::string_view("first"), FileProtection::OwnerOnly));
  ASSERT_TRUE(platform::writeFileAtomically(secret, std::string_view("second"), FileProtection::OwnerOnly));
  auto data = platform::readFile(secret);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "second");
  EXPECT_EQ(modeOf(secret), 0600u);
  EXPECT_EQ(modeOf(secret.parent_path()), 0700u);
  // No temporary files left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(secret.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  // Everything the app keeps is owner-only, whatever the umask: files, folders and their parents.
  const mode_t oldMask = ::umask(022);
  const fs::path plain = home.home() / "Documents" / "deeper" / "plain";
  ASSERT_TRUE(platform::writeFileAtomically(plain, std::string_view("x")));
  ::umask(oldMask);
  EXPECT_EQ(modeOf(plain), 0600u);
  EXPECT_EQ(modeOf(plain.parent_path()), 0700u);
  EXPECT_EQ(modeOf(home.home() / "Documents"), 0700u);
}

// A file of ours left wider by an earlier version is narrowed when read; a folder keeps the modes it
// has, in the home and out of it: the app cannot tell one an earlier version made from the user's own.
TEST(AppFolders, FilesOfOursWithWiderModesAreNarrowedButNoFolderThereIsChanged) {
  kuile::test::TempHome home;
  const fs::path dir = home.home() / "Library" / "Caches" / "Old";
  const fs::path file = dir / "entry";
  const fs::path outside = home.root() / "outside";
  for (const auto& f : {file, outside}) {
    fs::create_directories(f.parent_path());
    ASSERT_TRUE(platform::writeFileAtomically(f, std::string_view("x")));
    fs::permissions(f, fs::perms(0644));
  }
  fs::permissions(dir, fs::perms(0755));
  ASSERT_TRUE(platform::readFile(file));
  EXPECT_EQ(modeOf(file), 0600u);
  for (const auto protection : {FileProtection::Default, FileProtection::OwnerOnly}) {
    ASSERT_TRUE(platform::ensureDirectory(dir, protection));
    ASSERT_TRUE(platform::writeFileAtomically(dir / "more", std::string_view("x"), protection));
    EXPECT_EQ(modeOf(dir), 0755u);
  }
  // Only what lies inside the home and the shared folder is ours to narrow.
  ASSERT_TRUE(platform::readFile(outside));
  EXPECT_EQ(modeOf(outside), 0644u);
  fs::permissions(home.home(), fs::perms(0755));
  ASSERT_TRUE(platform::ensureDirectory(home.home()));
  EXPECT_EQ(modeOf(home.home()), 0755u);
  EXPECT_FALSE(platform::isUnderAppFolders(home.home() / ".." / "outside"));
  EXPECT_TRUE(platform::isUnderAppFolders(home.shared() / "a" / ".." / "b"));
  // The wide entries were made on purpose: gone before the home's own check.
  fs::remove_all(home.home() / "Library");
  fs::remove(outside);
  fs::permissions(home.home(), fs::perms(0700));
}

TEST(AppFolders, TemporariesOfDeadWritersAreRemovedByTheFirstWriteIntoTheirFolder) {
  kuile::test::TempHome home;
  const fs::path dir = home.home() / "Library" / "Store";
  ASSERT_TRUE(platform::ensureDirectory(dir));
  // A writer that is gone: a process that has ended.
  const pid_t gone = kuile::test::spawnProcess({"/bin/true"});
  ASSERT_GT(gone, 0);
  ASSERT_EQ(kuile::test::waitProcess(gone), 0);
  const fs::path stale = dir / (".items.tmp." + std::to_string(gone) + ".3");
  // A writer at work in this process, and files that only look similar.
  const fs::path ours = dir / (".items.tmp." + std::to_string(::getpid()) + ".0");
  const fs::path others[] = {dir / "items.tmp.1.2", dir / (".items.tmp." + std::to_string(gone) + ".x")};
  for (const auto& f : {stale, ours, others[0], others[1]}) std::ofstream(f) << "copy of a secret";
  ASSERT_TRUE(platform::writeFileAtomically(dir / "items", std::string_view("new")));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(ours));
  for (const auto& f : others) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(platform::removeStaleTemporaries(dir), 0u);
  for (const auto& f : {ours, others[0], others[1]}) fs::remove(f);  // made wide on purpose
}

TEST(AppFolders, ReadFileRefusesMissingDirectoriesAndOversize) {
  kuile::test::TempHome home;
  EXPECT_FALSE(platform::readFile(home.home() / "missing"));
  EXPECT_FALSE(platform::readFile(home.home()));
  const fs::path f = home.home() / "big";
  ASSERT_TRUE(platform::writeFileAtomically(f, std::string_view("0123456789")));
  EXPECT_FALSE(platform::readFile(f, 9));
  EXPECT_TRUE(platform::readFile(f, 10));
}

TEST(AppFolders, WriteToAnUnwritablePlaceFails) {
  kuile::test::TempHome home;
  const fs::path blocker = home.home() / "blocker";
  ASSERT_TRUE(platform::writeFileAtomically(blocker, std::string_view("file, not folder")));
  EXPECT_FALSE(platform::writeFileAtomically(blocker / "child", std::string_view("x")));
}

}  // namespace

namespace {

TEST(AppFolders, CreatingAFileWholeRefusesAnExistingOneAndLeavesNothingBeside) {
  kuile::test::TempHome home;
  const fs::path file = home.shared() / "ids" / "vendor";
  const std::string_view first = "first", second = "second";
  auto span = [](std::string_view s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  ASSERT_TRUE(platform::createFileAtomically(file, span(first)));
  EXPECT_FALSE(platform::createFileAtomically(file, span(second)));
  const auto read = platform::readFile(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "first");
  EXPECT_EQ(modeOf(file), 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace

namespace {

// A missing home is made inside a folder that exists (a first start); one whose folder went with it
// (a test's home, removed at its end) is not brought back by a late write.
TEST(AppFolders, AWriteDoesNotBringBackAHomeThatWentWithItsFolder) {
  kuile::test::TempHome guard;
  const fs::path root = guard.root() / "app";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  AppFolders::setHomeForTesting(root / "home");
  EXPECT_TRUE(platform::writeFileAtomically(root / "home" / "Library" / "first", std::string_view("x")));
  EXPECT_EQ(modeOf(root / "home"), 0700u);

  fs::remove_all(root);
  EXPECT_FALSE(platform::writeFileAtomically(root / "home" / "Library" / "late", std::string_view("x")));
  EXPECT_FALSE(platform::ensureDirectory(root / "home" / "Library"));
  EXPECT_FALSE(fs::exists(root));

  // A program's start makes the whole chain on purpose.
  EXPECT_FALSE(platform::createAppFolders().has_value()) << "no folder error";
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root / "home"), 0700u);
  EXPECT_TRUE(platform::writeFileAtomically(root / "home" / "Library" / "again", std::string_view("x")));
  AppFolders::setHomeForTesting(guard.home());
}

// A write still queued for a test's home that is no longer the current one (the test ended and
// removed it) does not make it again either: the process report's late write did.
TEST(AppFolders, AWriteDoesNotBringBackAnEarlierHomeThatWent) {
  fs::path earlier;
  {
    kuile::test::TempHome gone;
    earlier = gone.home();
    EXPECT_TRUE(platform::writeFileAtomically(earlier / "Library" / "first", std::string_view("x")));
  }
  kuile::test::TempHome now;
  ASSERT_FALSE(fs::exists(earlier.parent_path()));
  EXPECT_FALSE(platform::writeFileAtomically(earlier / "Library" / "SorvelConf" / "late", std::string_view("x")));
  EXPECT_FALSE(fs::exists(earlier.parent_path()));
}

TEST(AppFolders, OpenOwnerOnlyMakesFilesOwnerOnlyWhateverTheUmask) {
  kuile::test::TempHome guard;
  const mode_t oldMask = ::umask(0);
  const int fd = platform::openOwnerOnly(guard.home() / "log", O_WRONLY | O_APPEND);
  ::umask(oldMask);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(modeOf(guard.home() / "log"), 0600u);
}

}  // namespace

namespace {

// Reads `path` on a thread of its own, as its owner would (root's override given up there). A read
// that waits on a FIFO is let go by opening the FIFO's other end, and the test fails.
std::optional<platform::FileRead> readOnItsOwn(const fs::path& path, size_t maxBytes) {
  auto result = std::make_shared<platform::FileRead>();
  const bool ended = kuile::test::endsWithin(
      [path, maxBytes, result] {
        kuile::test::WithoutReadOverride asOwner;
        *result = platform::readWholeFile(path, maxBytes);
      },
      std::chrono::seconds(20));
  if (ended) return *result;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

// Whatever is in a file's place, the reader never waits, reads a regular file alone, and says why
// not, naming the path; a missing file is no problem, and one problem is said once until it goes.
TEST(AppFolders, TheReaderNeverWaitsReadsOnlyRegularFilesAndSaysWhyNot) {
  kuile::test::TempHome home;
  const fs::path dir = home.home() / "Library" / "Things";
  ASSERT_TRUE(platform::ensureDirectory(dir));
  const fs::path regular = dir / "regular";
  ASSERT_TRUE(platform::writeFileAtomically(regular, std::string_view("0123456789")));
  struct Case {
    std::string name;
    std::function<bool(const fs::path&)> make;
    std::string reason;  // empty: missing, not a problem
  } cases[] = {
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "it is a FIFO, not a regular file"},
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }, "it is a folder, not a file"},
      {"link", [&](const fs::path& p) { return ::symlink(regular.c_str(), p.c_str()) == 0; },
       "it is a symbolic link, which the app does not follow"},
      {"big", [](const fs::path& p) { return platform::writeFileAtomically(p, std::string_view("0123456789+")); },
       "it is larger than 10 bytes"},
      {"unreadable",
       [](const fs::path& p) {
         return platform::writeFileAtomically(p, std::string_view("x")) && ::chmod(p.c_str(), 0200) == 0;
       },
       "Permission denied"},
      {"file/below",
       [&](const fs::path&) { return platform::writeFileAtomically(dir / "file", std::string_view("x")); },
       (dir / "file").string() + " is not a folder (Not a directory)"},
      {"missing", [](const fs::path&) { return true; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    ASSERT_TRUE(c.make(path));
    for (int round = 0; round < 2; ++round) {
      platform::SystemLogCapture log;
      const auto read = readOnItsOwn(path, 10);
      ASSERT_TRUE(read) << "the read waited";
      EXPECT_FALSE(read->bytes);
      EXPECT_EQ(read->missing, c.reason.empty());
      EXPECT_EQ(read->problem, c.reason);
      const std::string line = "cannot read " + path.string() + ": " + c.reason + "\n";
      EXPECT_EQ(log.text(), c.reason.empty() || round == 1 ? "" : line) << "round " << round;
    }
  }
  const auto read = readOnItsOwn(regular, 10);
  ASSERT_TRUE(read && read->bytes);
  EXPECT_EQ(std::string(read->bytes->begin(), read->bytes->end()), "0123456789");
  // Outside the home and the shared folder a link is followed: the web folder may be one.
  const fs::path outside = home.root() / "link-out";
  ASSERT_EQ(::symlink(regular.c_str(), outside.c_str()), 0);
  EXPECT_TRUE(platform::readFile(outside));
  ::chmod((dir / "unreadable").c_str(), 0600);
}

// A write or a folder that fails says so, naming the path and the system's reason.
TEST(AppFolders, AFailedWriteNamesThePathAndTheSystemsReason) {
  kuile::test::TempHome home;
  const fs::path dir = home.home() / "Library" / "Things";
  const fs::path file = dir / "file";
  ASSERT_TRUE(platform::writeFileAtomically(file, std::string_view("x")));
  ASSERT_TRUE(platform::ensureDirectory(dir / "folder"));
  ASSERT_TRUE(platform::ensureDirectory(dir / "closed"));
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0500), 0);
  const std::string notAFolder = file.string() + " is not a folder (Not a directory)";
  struct Case {
    std::string what;
    std::function<bool()> act;
    std::string line;
  } cases[] = {
      {"a write below a file", [&] { return platform::writeFileAtomically(file / "x" / "y", std::string_view("x")); },
       "cannot write " + (file / "x" / "y").string() + ": its folder " + (file / "x").string() + ": " + notAFolder},
      {"a folder below a file", [&] { return platform::ensureDirectory(file / "x"); },
       "cannot use the folder " + (file / "x").string() + ": " + notAFolder},
      {"a write over a folder", [&] { return platform::writeFileAtomically(dir / "folder", std::string_view("x")); },
       "cannot write " + (dir / "folder").string() + ": it is a folder, not a file"},
      {"a write into a folder closed to it",
       [&] { return platform::writeFileAtomically(dir / "closed" / "x", std::string_view("x")); },
       "cannot write " + (dir / "closed" / "x").string() + ": " + (dir / "closed").string() + ": Permission denied"},
      {"a file opened in place where a FIFO is",
       [&] {
         const fs::path fifo = dir / "fifo";
         if (::mkfifo(fifo.c_str(), 0600) != 0) return true;
         const int fd = platform::openOwnerOnly(fifo, O_WRONLY | O_APPEND);
         if (fd >= 0) ::close(fd);
         return fd >= 0;
       },
       "cannot open " + (dir / "fifo").string() + ": it is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SystemLogCapture log;
    bool ok = true;
    ASSERT_TRUE(kuile::test::endsWithin(
        [&] {
          kuile::test::WithoutReadOverride asOwner;
          ok = c.act();
        },
        std::chrono::seconds(20)));
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.text(), c.line + "\n");
  }
  ::chmod((dir / "closed").c_str(), 0700);
}

// The app's end removes from its temporary folder what it made there, and nothing else: not the
// user's files (a home they chose), not a folder that holds one, and nothing through a link.
TEST(AppFolders, TheEndRemovesOnlyWhatTheAppMadeInTmpAndNothingThroughALink) {
  kuile::test::TempHome home;
  const fs::path tmp = AppFolders::tmp();
  ASSERT_TRUE(fs::create_directories(tmp / "theirs"));
  std::ofstream(tmp / "notes.txt") << "the user's";
  ASSERT_TRUE(platform::writeFileAtomically(tmp / "made" / "deep" / "f", std::string_view("x")));
  ASSERT_TRUE(platform::writeFileAtomically(tmp / "theirs" / "f", std::string_view("x")));
  ASSERT_TRUE(platform::writeFileAtomically(tmp / "authListCache.plist", std::string_view("x")));
  std::ofstream(tmp / "made" / "kept") << "the user's, in a folder the app made";
  platform::removeTmpFilesMade();
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(tmp)) left.push_back(e.path().lexically_relative(tmp));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"made", "made/kept", "notes.txt", "theirs"}));

  // The folder a link: nothing is written through it, and nothing there is removed, not even a
  // file by the name of one the app made in the folder it replaced.
  const fs::path elsewhere = home.root() / "elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  std::ofstream(elsewhere / "someone's") << "x";
  std::ofstream(elsewhere / "authListCache.plist") << "someone's too";
  ASSERT_TRUE(platform::writeFileAtomically(tmp / "authListCache.plist", std::string_view("x")));
  fs::remove_all(tmp);
  ASSERT_EQ(::symlink(elsewhere.c_str(), tmp.c_str()), 0);
  EXPECT_FALSE(platform::writeFileAtomically(tmp / "other.plist", std::string_view("x")));
  EXPECT_FALSE(fs::exists(elsewhere / "other.plist"));
  platform::SystemLogCapture log;
  platform::removeTmpFilesMade();
  EXPECT_TRUE(fs::exists(elsewhere / "someone's"));
  EXPECT_TRUE(fs::exists(elsewhere / "authListCache.plist"));
  EXPECT_EQ(log.text(), "not emptying the temporary folder " + tmp.string() +
                            ": it is a symbolic link, which the app does not follow\n");
  fs::remove(tmp);
  fs::remove_all(elsewhere);
}

// A folder inside the home or the shared folder that is a link is not followed: whatever the app
// would read, write, make, open or lock under it fails, said once with the path and the link, and
// nothing changes where the link points. The home itself may be a link (one the user named).
TEST(AppFolders, ALinkInPlaceOfAFolderOfTheAppsIsNotFollowed) {
  kuile::test::TempHome home;
  const fs::path elsewhere = home.root() / "elsewhere";
  ASSERT_TRUE(fs::create_directories(elsewhere / "Caches"));
  std::ofstream(elsewhere / "inner") << "someone's";
  std::ofstream(elsewhere / "Caches" / "inner") << "someone's";
  const auto contents = [&] {
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(elsewhere)) {
      all.push_back(e.path().lexically_relative(elsewhere).string() + " " +
                    std::to_string(e.last_write_time().time_since_epoch().count()));
    }
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto before = contents();
  const std::string notFollowed = " is a symbolic link, which the app does not follow";
  struct Case {
    fs::path link;    // replaced by a link to `elsewhere`
    fs::path folder;  // a folder of the app's at or below it
  } cases[] = {
      {home.home() / "Library", home.home() / "Library" / "Caches"},
      {home.home() / "Library" / "Caches", home.home() / "Library" / "Caches"},
      {home.shared() / "Pasteboards", home.shared() / "Pasteboards"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.string());
    fs::remove_all(c.link);
    ASSERT_TRUE(platform::ensureDirectory(c.link.parent_path()));
    ASSERT_EQ(::symlink(elsewhere.c_str(), c.link.c_str()), 0);
    const fs::path file = c.folder / "inner", deeper = c.folder / "made" / "file";
    const std::string reason = c.link.string() + notFollowed;
    struct Act {
      std::string what;
      std::function<bool()> act;
      std::string line;
    } acts[] = {
        {"a write", [&] { return platform::writeFileAtomically(deeper, std::string_view("x")); },
         "cannot write " + deeper.string() + ": its folder " + deeper.parent_path().string() + ": " + reason},
        {"a file made whole",
         [&] { return platform::createFileAtomically(c.folder / "new", std::span<const uint8_t>()); },
         "cannot write " + (c.folder / "new").string() + ": its folder " + c.folder.string() + ": " +
             (c.link == c.folder ? "it is a symbolic link, which the app does not follow" : reason)},
        {"a folder made", [&] { return platform::ensureDirectory(c.folder / "made"); },
         "cannot use the folder " + (c.folder / "made").string() + ": " + reason},
        {"a read", [&] { return platform::readWholeFile(file).bytes.has_value(); },
         "cannot read " + file.string() + ": " + reason},
        {"an open",
         [&] {
           const int fd = platform::openOwnerOnly(file, O_WRONLY | O_APPEND);
           if (fd >= 0) ::close(fd);
           return fd >= 0;
         },
         "cannot open " + file.string() + ": " + reason},
    };
    for (const Act& a : acts) {
      SCOPED_TRACE(a.what);
      for (int round = 0; round < 2; ++round) {
        platform::SystemLogCapture log;
        EXPECT_FALSE(a.act());
        EXPECT_EQ(log.text(), round == 0 ? a.line + "\n" : "") << "round " << round;
      }
    }
    // A missing file behind the link is no "missing": the app cannot tell, and must not write one.
    const auto read = platform::readWholeFile(c.folder / "absent");
    EXPECT_FALSE(read.missing);
    EXPECT_EQ(read.problem, reason);
    {
      platform::SystemLogCapture log;
      platform::FileLock lock(c.folder / "made.lock");
      EXPECT_FALSE(lock.held());
      EXPECT_NE(log.text().find(notFollowed), std::string::npos) << log.text();
    }
    EXPECT_EQ(contents(), before);
    ASSERT_TRUE(fs::remove(c.link));
  }

  // The home and the shared folder themselves reached through links: everything works.
  const fs::path realHome = home.root() / "real-home", realShared = home.root() / "real-shared";
  const fs::path linkedHome = home.root() / "linked-home", linkedShared = home.root() / "linked-shared";
  ASSERT_TRUE(fs::create_directories(realHome) && fs::create_directories(realShared));
  ASSERT_EQ(::symlink(realHome.c_str(), linkedHome.c_str()), 0);
  ASSERT_EQ(::symlink(realShared.c_str(), linkedShared.c_str()), 0);
  AppFolders::setHomeForTesting(linkedHome);
  AppFolders::setSharedForTesting(linkedShared);
  for (const auto& [root, real] : {std::pair{linkedHome, realHome}, std::pair{linkedShared, realShared}}) {
    SCOPED_TRACE(root.string());
    platform::SystemLogCapture log;
    const fs::path file = root / "Library" / "Preferences" / "file";
    EXPECT_TRUE(platform::ensureDirectory(root / "Library" / "Caches"));
    EXPECT_TRUE(platform::writeFileAtomically(file, std::string_view("through the link")));
    EXPECT_TRUE(platform::readFile(file));
    EXPECT_TRUE(fs::is_regular_file(real / "Library" / "Preferences" / "file"));
    const int fd = platform::openOwnerOnly(root / "Library" / "opened", O_WRONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    platform::FileLock lock(root / "Library" / "file.lock");
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(log.text(), "");
  }
  AppFolders::setHomeForTesting(home.home());
  AppFolders::setSharedForTesting(home.shared());
}

// The default folder passes over a variable holding a relative path (the XDG rule), and says so.
TEST(AppFolders, TheDataFolderPassesOverRelativePaths) {
  kuile::test::ScopedEnv env;
  struct Case {
    std::optional<std::string> xdg, home, tmpdir;
    std::string folder, variable;
    std::vector<std::string> ignored;
  } cases[] = {
      {"/x", "/h", "/t", "/x/kuile", "XDG_DATA_HOME", {}},
      {"data", "/h", "/t", "/h/.local/share/kuile", "HOME", {"XDG_DATA_HOME=\"data\""}},
      {std::nullopt, "h", "/t", "/t/kuile", "TMPDIR", {"HOME=\"h\""}},
      {"d", "h", "t", "/tmp/kuile", "", {"XDG_DATA_HOME=\"d\"", "HOME=\"h\"", "TMPDIR=\"t\""}},
      {"./d", std::nullopt, std::nullopt, "/tmp/kuile", "", {"XDG_DATA_HOME=\"./d\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    for (const auto& [name, value] : {std::pair{"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}, {"TMPDIR", c.tmpdir}}) {
      if (value) env.set(name, *value);
      else env.unset(name);
    }
    const platform::AppDataFolder data = platform::appDataFolder();
    EXPECT_EQ(data.folder, fs::path(c.folder));
    EXPECT_EQ(data.variable, c.variable);
    EXPECT_EQ(data.ignored, c.ignored);
  }
}

}  // namespace
