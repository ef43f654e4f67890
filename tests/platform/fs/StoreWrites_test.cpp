#include "platform/fs/StoreWrites.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/fs/AppFolders.h"
#include "platform/fs/FileLock.h"
#include "tests/support/Bounded.h"
#include "tests/support/TempHome.h"

namespace {
using kuile::test::endsWithin;
using platform::StoreWrites;
namespace fs = std::filesystem;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string onDisk(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<missing>");
}

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Sets a file's times back, as a file written before the commit record would have them.
void backdate(const fs::path& p) {
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
}

class StoreWritesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::create_directories(dir)); }
  // Forgets what this process knows, as a new process on the same home would.
  static void restart() { StoreWrites::discardForTesting(); }

  kuile::test::TempHome home;
  fs::path dir = home.home() / "Library" / "Store";
  fs::path a = dir / "a", b = dir / "b";
};

TEST_F(StoreWritesTest, HeldWritesReachTheDiskTogetherInTwoFlushes) {
  ASSERT_TRUE(StoreWrites::write(a, bytes("old a")));
  const uint64_t before = platform::diskFlushCount();
  {
    StoreWrites::Hold hold;
    ASSERT_TRUE(StoreWrites::write(a, bytes("first")));
    ASSERT_TRUE(StoreWrites::write(b, bytes("b")));
    ASSERT_TRUE(StoreWrites::write(a, bytes("new a")));  // replaces the kept one
    EXPECT_EQ(StoreWrites::keptCount(), 2u);
    EXPECT_EQ(onDisk(a), "old a");
    EXPECT_EQ(onDisk(b), "<missing>");
    EXPECT_EQ(StoreWrites::read(a, 100), bytes("new a"));  // the process sees its own writes
    EXPECT_TRUE(StoreWrites::exists(b));
    EXPECT_EQ(platform::diskFlushCount(), before);
  }
  EXPECT_EQ(platform::diskFlushCount() - before, 2u);
  EXPECT_EQ(onDisk(a), "new a");
  EXPECT_EQ(onDisk(b), "b");
  EXPECT_EQ(kuile::test::modeOf(b), 0600u);
  EXPECT_TRUE(fs::exists(dir / StoreWrites::kRecordName));
  // No temporary is left beside the files.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir))
    files += e.path().filename().string().find(".tmp.") == std::string::npos;
  EXPECT_EQ(files, std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

TEST_F(StoreWritesTest, UnchangedBytesAreNotWritten) {
  ASSERT_TRUE(StoreWrites::write(a, bytes("same")));
  const ino_t ino = inodeOf(a);
  const uint64_t before = platform::diskFlushCount();
  ASSERT_TRUE(StoreWrites::write(a, bytes("same")));
  {
    StoreWrites::Hold hold;
    ASSERT_TRUE(StoreWrites::write(a, bytes("changed")));
    ASSERT_TRUE(StoreWrites::write(a, bytes("same")));
    ASSERT_TRUE(StoreWrites::remove(b));  // missing already
  }
  EXPECT_EQ(platform::diskFlushCount(), before);
  EXPECT_EQ(inodeOf(a), ino);
}

// A refresh waits for a commit that has something to make last, and then goes with it.
TEST_F(StoreWritesTest, RefreshesWaitForAChangeThatMustLast) {
  ASSERT_TRUE(StoreWrites::write(a, bytes("a1")));
  const uint64_t before = platform::diskFlushCount();
  {
    StoreWrites::Hold hold;
    ASSERT_TRUE(StoreWrites::write(a, bytes("a1 refreshed"), StoreWrites::Change::Refresh));
  }
  ASSERT_TRUE(StoreWrites::write(b, bytes("b1"), StoreWrites::Change::Refresh));
  EXPECT_EQ(platform::diskFlushCount(), before);
  EXPECT_EQ(StoreWrites::keptCount(), 2u);
  EXPECT_EQ(onDisk(a), "a1");
  EXPECT_EQ(StoreWrites::read(a, 100), bytes("a1 refreshed"));
  {
    StoreWrites::Hold hold;
    ASSERT_TRUE(StoreWrites::write(b, bytes("b2")));
    // A refresh after a change that must last does not make it wait.
    ASSERT_TRUE(StoreWrites::write(b, bytes("b3"), StoreWrites::Change::Refresh));
  }
  EXPECT_EQ(platform::diskFlushCount() - before, 2u);
  EXPECT_EQ(onDisk(a), "a1 refreshed");
  EXPECT_EQ(onDisk(b), "b3");
  ASSERT_TRUE(StoreWrites::write(a, bytes("a2"), StoreWrites::Change::Refresh));
  ASSERT_TRUE(StoreWrites::commit());
  EXPECT_EQ(onDisk(a), "a2");
}

// A file with its own writer (an app-group suite) goes with the commit: after the commit's files,
// the last writer of a key only; a refresh waits like a file's; without a hold it runs at once.
TEST_F(StoreWritesTest, WritersAlongGoWithTheCommitAfterItsFiles) {
  std::vector<std::string> ran;
  auto writer = [&](std::string name) {
    return [&ran, name] {
      ran.push_back(name);
      return true;
    };
  };
  const uint64_t before = platform::diskFlushCount();
  {
    StoreWrites::Hold hold;
    ASSERT_TRUE(StoreWrites::write(a, bytes("a")));
    ASSERT_TRUE(StoreWrites::writeAlong("suite", [&] {
      ran.push_back("replaced");
      return true;
    }));
    ASSERT_TRUE(StoreWrites::writeAlong("suite", [&] {
      ran.push_back("suite sees " + onDisk(a));
      return true;
    }));
    EXPECT_EQ(StoreWrites::keptCount(), 2u);
    EXPECT_TRUE(ran.empty());
  }
  EXPECT_EQ(ran, std::vector<std::string>{"suite sees a"});
  EXPECT_EQ(platform::diskFlushCount() - before, 2u);  // the writer makes its own file durable

  ASSERT_TRUE(StoreWrites::writeAlong("suite", writer("refresh"), StoreWrites::Change::Refresh));
  EXPECT_EQ(StoreWrites::keptCount(), 1u);
  ASSERT_TRUE(StoreWrites::writeAlong("other", writer("now")));
  EXPECT_EQ(ran, (std::vector<std::string>{"suite sees a", "refresh", "now"}));
  EXPECT_FALSE(StoreWrites::writeAlong("failing", [] { return false; }));
  EXPECT_EQ(StoreWrites::keptCount(), 0u);
}

// The app group's writer waits while another program (an extension) holds the group's lock: the
// app's other stores still commit meanwhile, and the writer runs once the lock is let go.
TEST_F(StoreWritesTest, AWriterAlongWaitingForAnotherProgramsLockHoldsUpNoOtherStore) {
  const fs::path groupLock = home.shared() / "AppGroups" / ".lock";
  auto extension = std::make_unique<platform::FileLock>(groupLock);
  ASSERT_TRUE(extension->held());
  kuile::test::Gate entered;
  std::atomic<bool> wrote{false};
  std::thread committer([&] {
    EXPECT_TRUE(StoreWrites::writeAlong("app-group", [&] {
      entered.open();
      platform::FileLock lock(groupLock);  // its own open of the lock file: waits for the extension
      wrote = lock.held();
      return wrote.load();
    }));
  });
  // The extension holds its lock until the test lets it go, so the bounds only end a failing test:
  // long, so that a loaded machine's slow commits never fail a sound one.
  const bool inWriter = entered.wait(std::chrono::seconds(60));
  std::future<bool> other;
  bool committed = false;
  if (inWriter) {
    other = std::async(std::launch::async, [&] { return StoreWrites::write(a, bytes("another store")); });
    committed = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  EXPECT_TRUE(inWriter) << "the writer along did not start";
  EXPECT_TRUE(committed) << "a store waited for the app group's lock";
  EXPECT_FALSE(wrote);
  extension.reset();
  committer.join();
  if (other.valid()) EXPECT_TRUE(other.get());
  EXPECT_TRUE(wrote);
  EXPECT_EQ(onDisk(a), "another store");
}

// A writer along may itself write a store and keep writers along: what that commits runs after it,
// in commit order, instead of waiting for it.
TEST_F(StoreWritesTest, AWriterAlongThatWritesAStoreGoesOn) {
  // Owned by the body too: a body that never ends (the fault) is left behind with it.
  auto ran = std::make_shared<std::vector<std::string>>();
  bool ended = endsWithin(
      [ran, a = a] {
        EXPECT_TRUE(StoreWrites::writeAlong("outer", [ran, a] {
          ran->push_back("outer");
          // A refresh is kept; the store's write then commits it along.
          EXPECT_TRUE(StoreWrites::writeAlong(
              "refresh",
              [ran] {
                ran->push_back("refresh");
                return true;
              },
              StoreWrites::Change::Refresh));
          EXPECT_TRUE(StoreWrites::write(a, bytes("written by a writer")));
          EXPECT_TRUE(StoreWrites::writeAlong("inner", [ran] {
            ran->push_back("inner");
            return true;
          }));
          ran->push_back("outer done");
          return true;
        }));
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "a writer along waited for itself";
  EXPECT_EQ(*ran, (std::vector<std::string>{"outer", "outer done", "refresh", "inner"}));
  EXPECT_EQ(onDisk(a), "written by a writer");
  EXPECT_EQ(StoreWrites::keptCount(), 0u);
}

TEST_F(StoreWritesTest, HoldsNestAndRemovalsCommitToo) {
  ASSERT_TRUE(StoreWrites::write(b, bytes("b")));
  auto outer = std::make_unique<StoreWrites::Hold>();
  {
    StoreWrites::Hold inner;
    ASSERT_TRUE(StoreWrites::remove(b));
    ASSERT_TRUE(StoreWrites::write(a, bytes("a")));
  }
  EXPECT_TRUE(StoreWrites::held());
  EXPECT_FALSE(StoreWrites::exists(b));
  EXPECT_EQ(onDisk(b), "b");
  StoreWrites::Hold moved = std::move(*outer);
  outer.reset();
  EXPECT_TRUE(StoreWrites::held());
  { StoreWrites::Hold gone = std::move(moved); }
  EXPECT_FALSE(StoreWrites::held());
  EXPECT_EQ(onDisk(b), "<missing>");
  EXPECT_EQ(onDisk(a), "a");
}

// A power cut after the record was flushed but before the renames reached the disk: the files are
// as before their commit. The next process plays the record, for every file an earlier commit
// covered too.
TEST_F(StoreWritesTest, ARecordWhoseRenamesWereLostIsPlayed) {
  ASSERT_TRUE(StoreWrites::write(a, bytes("a1")));
  ASSERT_TRUE(StoreWrites::write(b, bytes("b1")));
  backdate(a);
  backdate(b);
  ASSERT_EQ(::link(a.c_str(), (dir / "a.before").c_str()), 0);
  ASSERT_EQ(::link(b.c_str(), (dir / "b.before").c_str()), 0);
  ASSERT_TRUE(StoreWrites::write(a, bytes("a2")));
  ASSERT_TRUE(StoreWrites::write(b, bytes("b2")));  // a second commit: a2 stays covered by the record
  fs::rename(dir / "a.before", a);
  fs::rename(dir / "b.before", b);
  ASSERT_EQ(onDisk(a), "a1");
  restart();
  EXPECT_EQ(StoreWrites::read(a, 100), bytes("a2"));
  EXPECT_EQ(onDisk(a), "a2");
  EXPECT_EQ(onDisk(b), "b2");
}

TEST_F(StoreWritesTest, ATornFileIsRestoredAndALaterWriteOfAnotherIsKept) {
  ASSERT_TRUE(StoreWrites::write(a, bytes("whole content of a")));
  ASSERT_TRUE(StoreWrites::write(b, bytes("b from the commit")));
  // a: emptied in place by a power cut (same inode, the time of the write it lost).
  ASSERT_EQ(::truncate(a.c_str(), 0), 0);
  backdate(a);
  // b: replaced afterwards by someone who flushed it themselves.
  ASSERT_TRUE(platform::writeFileAtomically(b, bytes("b written later")));
  restart();
  EXPECT_EQ(StoreWrites::read(a, 100), bytes("whole content of a"));
  EXPECT_EQ(StoreWrites::read(b, 100), bytes("b written later"));
}

TEST_F(StoreWritesTest, ADamagedRecordIsIgnored) {
  ASSERT_TRUE(StoreWrites::write(a, bytes("a")));
  const fs::path record = dir / StoreWrites::kRecordName;
  std::string text = onDisk(record);
  const std::string variants[] = {"", "KSC1", text.substr(0, text.size() - 1), text + "x",
                                  std::string(text).replace(text.size() - 5, 1, "\x7f")};
  for (const auto& v : variants) {
    std::ofstream(record, std::ios::binary | std::ios::trunc) << v;
    restart();
    EXPECT_EQ(StoreWrites::read(a, 100), bytes("a"));
  }
  // A commit over a damaged record still works and writes a sound one.
  ASSERT_TRUE(StoreWrites::write(a, bytes("a2")));
  EXPECT_NE(onDisk(record), text);
  EXPECT_EQ(onDisk(a), "a2");
}

TEST_F(StoreWritesTest, WritesIntoARemovedFolderAreDropped) {
  {
    StoreWrites::Hold hold;
    ASSERT_TRUE(StoreWrites::write(a, bytes("a")));
    fs::remove_all(dir);
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(StoreWrites::keptCount(), 0u);
  EXPECT_FALSE(StoreWrites::write(a, bytes("a")));
}

TEST_F(StoreWritesTest, ADiscardedHoldEndsWithoutCommitting) {
  auto hold = std::make_unique<StoreWrites::Hold>();
  ASSERT_TRUE(StoreWrites::write(a, bytes("a")));
  StoreWrites::discardForTesting();
  EXPECT_FALSE(hold->active());
  EXPECT_FALSE(StoreWrites::held());
  hold.reset();
  EXPECT_EQ(onDisk(a), "<missing>");
}

}  // namespace
