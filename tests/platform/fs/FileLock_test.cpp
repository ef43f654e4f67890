/*
 * Checks a lock that is taken on a file when an object is made and let go when it is destroyed,
 * and an update of a shared file that is given such a lock's path. Failure shows in held() or in
 * the returned result. Calls that could wait forever on a FIFO run under a time limit, so a hang
 * becomes a failed test.
 */
#include "platform/fs/FileLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "tests/support/Bounded.h"
#include "tests/support/TempHome.h"
#include "tests/support/WithoutReadOverride.h"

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
  // Declared outside the block because the join must come after first is destroyed: joined inside,
  // the thread would wait for first while first waited for the thread.
  std::thread other;
  {
    FileLock first(lockPath);
    ASSERT_TRUE(first.held());
    other = std::thread([&] {
      FileLock second(lockPath);
      taken = second.held();
    });
    // Gives the thread time to reach the lock. A slow start cannot fail the check, since taken
    // stays false until second holds the lock.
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

// A lock file is ours alone: anything but a regular file in its place (a FIFO, a link, a folder)
// is refused at once, and said with its reason.
TEST(FileLock, AnythingButARegularFileInItsPlaceIsRefusedAtOnceAndSaid) {
  kuile::test::TempHome home;
  const fs::path target = home.shared() / "target";
  ASSERT_TRUE(platform::writeFileAtomically(target, std::string_view("x")));
  struct Case {
    std::string name, reason;
    std::function<bool(const fs::path&)> make;
  } cases[] = {
      {"fifo", "it is a FIFO, not a regular file", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"link", "it is a symbolic link, which the app does not follow",
       [&](const fs::path& p) { return ::symlink(target.c_str(), p.c_str()) == 0; }},
      {"folder", "it is a folder, not a file", [](const fs::path& p) { return fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home.shared() / c.name;
    ASSERT_TRUE(c.make(path));
    platform::SystemLogCapture log;
    // Starts as true so that only a real refusal clears it, and is shared by value so that a call
    // outlasting the wait still has somewhere to write.
    auto held = std::make_shared<std::atomic<bool>>(true);
    ASSERT_TRUE(kuile::test::endsWithin([path, held] { *held = FileLock(path).held(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(*held);
    EXPECT_EQ(log.text(), "cannot lock " + path.string() + ": " + c.reason + "\n");
  }
}

// A shared file that is there but cannot be read (no access, a FIFO in its place) is never replaced
// by a change made as if it were empty: what other apps keep there would be lost.
TEST(FileLock, ASharedFileThatCannotBeReadIsNotWrittenOver) {
  kuile::test::TempHome home;
  const fs::path lockPath = home.shared() / ".lock";
  // Treats an absent file as empty, so an update that took a failed read for absence would leave a
  // lone "+" in place of the entries.
  auto addOne = [](const std::optional<std::vector<uint8_t>>& current) {
    auto next = current.value_or(std::vector<uint8_t>{});
    next.push_back('+');
    return std::optional(next);
  };
  const fs::path unreadable = home.shared() / "unreadable", fifo = home.shared() / "fifo";
  ASSERT_TRUE(platform::writeFileAtomically(unreadable, std::string_view("other apps' entries")));
  // Takes away the owner's right to read but not to write, so the refusal has to come from the
  // read.
  ASSERT_EQ(::chmod(unreadable.c_str(), 0200), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& file : {unreadable, fifo}) {
    SCOPED_TRACE(file.filename().string());
    auto result = std::make_shared<std::atomic<platform::SharedFileUpdate>>(platform::SharedFileUpdate::Written);
    const bool ended = kuile::test::endsWithin(
        [file, lockPath, addOne, result] {
          kuile::test::WithoutReadOverride asOwner;
          *result = platform::updateSharedFile(file, lockPath, 1024, addOne);
        },
        std::chrono::seconds(20));
    // With a reader waiting, this open succeeds and its close ends the read. With none, the open
    // fails at once and close(-1) does nothing.
    if (!ended) ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets a waiting read go
    ASSERT_TRUE(ended) << "the update waited";
    EXPECT_EQ(*result, platform::SharedFileUpdate::Failed);
  }
  ASSERT_EQ(::chmod(unreadable.c_str(), 0600), 0);
  const auto kept = platform::readFile(unreadable);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), "other apps' entries");
  struct stat st {};
  // Looks at the entry itself without opening it, which could wait; a file renamed over the FIFO
  // would show here as a regular one.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
