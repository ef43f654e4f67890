#include "platform/fs/AppFolders.h"
#include "platform/fs/HomeFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/TempHome.h"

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

TEST(AppFolders, FilesAndFoldersOfOursWithWiderModesAreTightened) {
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
  ASSERT_TRUE(platform::ensureDirectory(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  // Only what lies inside the home and the shared folder is ours to tighten; the home folder itself
  // keeps the modes its owner gave it.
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
