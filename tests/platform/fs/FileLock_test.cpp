#include "platform/fs/FileLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fs/AppFolders.h"
#include "tests/support/TempHome.h"

namespace {
using platform::FileLock;
namespace fs = std::filesystem;

TEST(FileLock, MakesItsFolderOwnerOnly) {
  kuile::test::TempHome home;
  const fs::path lockPath = home.shared() / "New" / "Deeper" / ".lock";
  FileLock lock(lockPath);
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(kuile::test::modeOf(lockPath.parent_path()), 0700u);
}

TEST(FileLock, ASecondHolderInTheSameProcessWaits) {
  kuile::test::TempHome home;
  const fs::path lockPath = home.shared() / ".lock";
  std::atomic<bool> taken{false};
  std::thread other;
  {
    FileLock first(lockPath);
    ASSERT_TRUE(first.held());
    other = std::thread([&] {
      FileLock second(lockPath);
      taken = second.held();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken);
  }
  other.join();
  EXPECT_TRUE(taken);
}

TEST(FileLock, IsNotHeldWhereNoFileCanBeMade) {
  kuile::test::TempHome home;
  ASSERT_TRUE(platform::writeFileAtomically(home.shared() / "file", std::string_view("x")));
  FileLock lock(home.shared() / "file" / ".lock");
  EXPECT_FALSE(lock.held());
}

}  // namespace
