#include "platform/fs/AppFolders.h"

#include <gtest/gtest.h>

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
  AppFolders::setHomeForTesting(std::nullopt);
  ::setenv("KUILE_HOME", "/some/where", 1);
  EXPECT_EQ(AppFolders::home(), fs::path("/some/where"));
  ::unsetenv("KUILE_HOME");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(AppFolders::home(), fs::path("/xdg/kuile/home"));
  ::unsetenv("XDG_DATA_HOME");
  AppFolders::setHomeForTesting(guard.home());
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

  const fs::path plain = home.home() / "Documents" / "plain";
  ASSERT_TRUE(platform::writeFileAtomically(plain, std::string_view("x")));
  EXPECT_EQ(modeOf(plain), 0644u);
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
