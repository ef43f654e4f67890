#include "platform/fs/StoreWrites.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/fs/AppFolders.h"
#include "platform/fs/ByteReader.h"
#include "platform/fs/FileLock.h"
#include "platform/log/SystemLog.h"
#include "tests/support/Bounded.h"
#include "tests/support/TempHome.h"
#include "tests/support/WithoutReadOverride.h"

namespace {
using kuile::test::endsWithin;
using kuile::test::WithoutReadOverride;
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

void setTime(const fs::path& p, const struct timespec& t) {
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct timespec timeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim;
}

// Sets a file's times back, as a file written before the commit record would have them.
void backdate(const fs::path& p) { setTime(p, {1000000000, 0}); }

// Writes over a file's bytes, keeping its inode, as a writer that opens it for writing does.
void rewriteInPlace(const fs::path& p, std::string_view text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Runs `commit` in a child process that ends, as if killed, at the given step of its commit (0:
// the record written, n: n files renamed, the commit's mark not yet made). False when it did not.
bool commitKilledAt(size_t step, const std::function<void()>& commit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    StoreWrites::setCommitStepForTesting([step](size_t renamed) {
      if (renamed == step) ::_exit(0);
    });
    commit();
    ::_exit(1);  // the step never came
  }
  if (pid < 0) return false;
  for (int waited = 0; waited < 120000; ++waited) {  // a commit takes milliseconds; a loaded machine's, seconds
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

class StoreWritesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::create_directories(dir)); }
  // Forgets what this process knows, as a new process on the same home would.
  static void restart() { StoreWrites::discardForTesting(); }
  // A new process after a power cut: a new boot.
  static void reboot() {
    StoreWrites::discardForTesting();
    StoreWrites::setBootIdForTesting("a later boot");
  }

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
  if (other.valid()) {
    EXPECT_TRUE(other.get());
  }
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
  reboot();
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
  reboot();
  EXPECT_EQ(StoreWrites::read(a, 100), bytes("whole content of a"));
  EXPECT_EQ(StoreWrites::read(b, 100), bytes("b written later"));
}

// A file someone wrote after a commit is never rolled back to the commit's bytes, however close it
// came: written over in place, or replaced by a file that got the inode the commit freed, each with
// the time of the record and of the file the commit replaced, to the nanosecond. Whoever plays the
// record next: the next process, the next commit, the first process after a power cut (a new boot),
// or the next process after the committing one died past its renames, before marking them done.
TEST_F(StoreWritesTest, ALaterWriteSurvivesEveryReplay) {
  enum class Later { InPlace, OnTheFreedInode };
  enum class Replay { NextProcess, NextCommit, AfterAReboot, AfterAKilledCommit };
  const struct timespec tick = {1700000000, 123456789};
  int n = 0;
  for (Later later : {Later::InPlace, Later::OnTheFreedInode}) {
    for (Replay replay : {Replay::NextProcess, Replay::NextCommit, Replay::AfterAReboot, Replay::AfterAKilledCommit}) {
      SCOPED_TRACE(::testing::Message() << "later write " << static_cast<int>(later) << ", replay "
                                        << static_cast<int>(replay));
      restart();
      const fs::path folder = home.home() / "Library" / ("Case" + std::to_string(n++));
      ASSERT_TRUE(fs::create_directories(folder));
      const fs::path f = folder / "f", keep = folder / "keep";
      ASSERT_TRUE(StoreWrites::write(f, bytes("old")));
      // The file the commit replaces, of the tick; a second name keeps its inode for the later file.
      setTime(f, tick);
      ASSERT_EQ(::link(f.c_str(), keep.c_str()), 0);
      const auto commit = [&] { (void)StoreWrites::write(f, bytes("the commit's bytes")); };
      if (replay == Replay::AfterAKilledCommit) {
        ASSERT_TRUE(commitKilledAt(1, commit));  // its one rename done
      } else {
        commit();
      }
      ASSERT_EQ(onDisk(f), "the commit's bytes");
      const std::string text = later == Later::InPlace ? "written over in place" : "a later file on the freed inode";
      if (later == Later::InPlace) {
        rewriteInPlace(f, text);
      } else {
        rewriteInPlace(keep, text);
        fs::rename(keep, f);
      }
      setTime(folder / StoreWrites::kRecordName, tick);
      setTime(f, tick);
      if (replay == Replay::NextCommit) {
        ASSERT_TRUE(StoreWrites::write(folder / "other", bytes("other")));
      } else if (replay == Replay::AfterAReboot) {
        reboot();
      } else {
        restart();
      }
      EXPECT_EQ(StoreWrites::read(f, 100), bytes(text));
      EXPECT_EQ(onDisk(f), text);
    }
  }
}

// A process killed in the middle of a commit, at each step: the next process finishes the commit
// from its record (a file replaced, one made, one removed), but leaves a file the commit had done
// and someone wrote over since, in the record's tick.
TEST_F(StoreWritesTest, ACommitKilledMidwayIsFinishedByTheNextProcess) {
  for (size_t step = 0; step <= 4; ++step) {
    SCOPED_TRACE(::testing::Message() << "killed after " << step << " renames");
    restart();
    const fs::path folder = home.home() / "Library" / ("Step" + std::to_string(step));
    ASSERT_TRUE(fs::create_directories(folder));
    const fs::path p = folder / "p", q = folder / "q", made = folder / "made", gone = folder / "gone";
    ASSERT_TRUE(StoreWrites::write(p, bytes("p1")));
    ASSERT_TRUE(StoreWrites::write(q, bytes("q1")));
    ASSERT_TRUE(StoreWrites::write(gone, bytes("gone1")));
    ASSERT_TRUE(commitKilledAt(step, [&] {
      StoreWrites::Hold hold;  // renamed in this order
      (void)StoreWrites::write(p, bytes("p2"));
      (void)StoreWrites::write(q, bytes("q2"));
      (void)StoreWrites::write(made, bytes("made2"));
      (void)StoreWrites::remove(gone);
    }));
    EXPECT_EQ(onDisk(q), step >= 2 ? "q2" : "q1");
    if (step >= 1) {
      rewriteInPlace(p, "p written since");
      setTime(p, timeOf(folder / StoreWrites::kRecordName));
    }
    restart();
    EXPECT_EQ(StoreWrites::read(p, 100), bytes(step >= 1 ? "p written since" : "p2"));
    EXPECT_EQ(StoreWrites::read(q, 100), bytes("q2"));
    EXPECT_EQ(StoreWrites::read(made, 100), bytes("made2"));
    EXPECT_FALSE(StoreWrites::exists(gone));
    EXPECT_EQ(onDisk(q), "q2");
    EXPECT_EQ(onDisk(made), "made2");
    EXPECT_EQ(onDisk(gone), "<missing>");
  }
}

// A commit killed after its first rename: the next process finishes it, also for a file it replaces
// that is over the size a file is read whole to (its digest is read through), or that its owner may
// not read (its inode, time and size say it is the one replaced). The big file written over since,
// at its old size and time, is a later write and stays.
TEST_F(StoreWritesTest, AKilledCommitFinishesFilesItCouldNotReadWhole) {
  const std::string big(17u << 20, 'o');
  struct Case {
    const char* name;
    std::string old;
    bool unreadable;
    std::optional<std::string> writtenSince;
  };
  const Case cases[] = {
      {"Big", big, false, std::nullopt},
      {"Unreadable", "q1", true, std::nullopt},
      {"BigWrittenSince", big, false, std::string(big.size() - 1, 'o') + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    const fs::path folder = home.home() / "Library" / c.name;
    ASSERT_TRUE(fs::create_directories(folder));
    const fs::path p = folder / "p", q = folder / "q";
    ASSERT_TRUE(StoreWrites::write(p, bytes("p1")));
    ASSERT_TRUE(platform::writeFileAtomically(q, bytes(c.old)));
    if (c.unreadable) {
      ASSERT_EQ(::chmod(q.c_str(), 0200), 0);
    }
    const struct timespec oldTime = timeOf(q);
    WithoutReadOverride asOwner;
    if (c.unreadable) {
      ASSERT_LT(::open(q.c_str(), O_RDONLY | O_CLOEXEC), 0) << "the old file reads";
    }
    ASSERT_TRUE(commitKilledAt(1, [&] {
      StoreWrites::Hold hold;  // renamed in this order
      (void)StoreWrites::write(p, bytes("p2"));
      (void)StoreWrites::write(q, bytes("q2"));
    }));
    ASSERT_EQ(onDisk(p), "p2");
    if (c.writtenSince) {
      rewriteInPlace(q, *c.writtenSince);
      setTime(q, oldTime);
    }
    restart();
    EXPECT_EQ(StoreWrites::read(p, 100), bytes("p2"));
    if (c.writtenSince) {
      EXPECT_TRUE(onDisk(q) == *c.writtenSince) << "a later write was rolled back";
    } else {
      EXPECT_EQ(StoreWrites::read(q, 100), bytes("q2")) << "the commit was left half done";
    }
  }
}

// A commit that cannot reach its folder, or write there, says why in the system's words, naming the
// folder or file: a folder on the way without access is not "gone", and a failed write has a reason.
TEST_F(StoreWritesTest, AFailedCommitSaysWhyNamingTheFolderOrFile) {
  ASSERT_TRUE(StoreWrites::write(a, bytes("a1")));
  const fs::path library = dir.parent_path();
  struct Case {
    std::string what;
    std::function<void()> breakIt, mendIt;
    std::string says;
  } cases[] = {
      {"a folder on the way without access", [&] { ::chmod(library.c_str(), 0); },
       [&] { ::chmod(library.c_str(), 0700); },
       "store folder " + dir.string() + " cannot be used: Permission denied; 2 kept writes dropped"},
      {"a folder that takes no files", [&] { ::chmod(dir.c_str(), 0500); }, [&] { ::chmod(dir.c_str(), 0700); },
       "store commit in " + dir.string() + " failed: " + a.string() + ": Permission denied"},
      {"a file in the folder's place",
       [&] {
         fs::rename(dir, library / "away");
         std::ofstream(dir) << "x";
       },
       [&] {
         fs::remove(dir);
         fs::rename(library / "away", dir);
       },
       "store folder " + dir.string() + " cannot be used: it is not a folder; 2 kept writes dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    platform::SystemLogCapture log;
    bool committed = true;
    {
      WithoutReadOverride asOwner;
      StoreWrites::Hold hold;
      (void)StoreWrites::write(a, bytes("a2"));
      (void)StoreWrites::write(b, bytes("b2"));
      committed = StoreWrites::commit();
    }
    c.mendIt();
    EXPECT_FALSE(committed);
    EXPECT_NE(log.text().find(c.says), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("is gone"), std::string::npos) << log.text();
    EXPECT_EQ(onDisk(a), "a1");
  }
}

// A commit whose record a play could not read back (a file over the size a record holds) would be
// left half done by a kill: it fails whole instead, before its record or any rename.
TEST_F(StoreWritesTest, ACommitTooBigForItsRecordFailsWhole) {
  ASSERT_TRUE(StoreWrites::write(a, bytes("a1")));
  ASSERT_TRUE(StoreWrites::write(b, bytes("b1")));
  const std::string big(17u << 20, 'n');
  EXPECT_FALSE(commitKilledAt(0, [&] {
    StoreWrites::Hold hold;
    (void)StoreWrites::write(a, bytes("a2"));
    (void)StoreWrites::write(b, bytes(big));
  })) << "the commit got as far as its record";
  restart();
  EXPECT_EQ(StoreWrites::read(a, 100), bytes("a1"));
  EXPECT_EQ(StoreWrites::read(b, 100), bytes("b1"));
  {
    StoreWrites::Hold hold;
    ASSERT_TRUE(StoreWrites::write(a, bytes("a2")));
    ASSERT_TRUE(StoreWrites::write(b, bytes(big)));
    EXPECT_FALSE(StoreWrites::commit());
  }
  EXPECT_EQ(onDisk(a), "a1");
  EXPECT_EQ(onDisk(b), "b1");
}

// After a power cut (a new boot) the record restores what the cut may have undone, also within the
// record's own tick: files emptied or cut short, a rename lost, a new file's name lost; a file
// replaced since stays. In the boot that wrote the record no crash came, so the same files are
// someone's later writes and stay as they are.
TEST_F(StoreWritesTest, AfterAPowerCutWhatItUndidIsRestoredAndOnlyThen) {
  const fs::path c = dir / "c", made = dir / "made", f = dir / "f";
  ASSERT_TRUE(StoreWrites::write(c, bytes("c1")));
  ASSERT_TRUE(StoreWrites::write(f, bytes("f1")));
  ASSERT_EQ(::link(c.c_str(), (dir / "c.before").c_str()), 0);
  {
    StoreWrites::Hold hold;
    ASSERT_TRUE(StoreWrites::write(a, bytes("a: the commit's bytes")));
    ASSERT_TRUE(StoreWrites::write(b, bytes("b: the commit's bytes")));
    ASSERT_TRUE(StoreWrites::write(c, bytes("c2")));
    ASSERT_TRUE(StoreWrites::write(made, bytes("made by the commit")));
    ASSERT_TRUE(StoreWrites::write(f, bytes("f2")));
  }
  const struct timespec tick = timeOf(dir / StoreWrites::kRecordName);
  ASSERT_EQ(::truncate(a.c_str(), 0), 0);
  ASSERT_EQ(::truncate(b.c_str(), 4), 0);
  setTime(a, tick);
  setTime(b, tick);
  fs::rename(dir / "c.before", c);
  fs::remove(made);
  ASSERT_TRUE(platform::writeFileAtomically(f, bytes("f written since")));

  restart();
  EXPECT_EQ(StoreWrites::read(a, 100), bytes(""));
  EXPECT_EQ(StoreWrites::read(b, 100), bytes("b: t"));
  EXPECT_EQ(StoreWrites::read(c, 100), bytes("c1"));
  EXPECT_FALSE(StoreWrites::exists(made));
  EXPECT_EQ(StoreWrites::read(f, 100), bytes("f written since"));

  reboot();
  EXPECT_EQ(StoreWrites::read(a, 100), bytes("a: the commit's bytes"));
  EXPECT_EQ(StoreWrites::read(b, 100), bytes("b: the commit's bytes"));
  EXPECT_EQ(StoreWrites::read(c, 100), bytes("c2"));
  EXPECT_EQ(StoreWrites::read(made, 100), bytes("made by the commit"));
  EXPECT_EQ(StoreWrites::read(f, 100), bytes("f written since"));
  EXPECT_EQ(onDisk(a), "a: the commit's bytes");
  EXPECT_EQ(onDisk(made), "made by the commit");
}

// A record the earlier version wrote ("KSC1": per file its name, content or removal, the inode
// before and the inode the commit gave; CRC-32) still plays, but it cannot tell a torn file from a
// later write in its own tick, so it restores only a file older than itself: a lost repair costs
// less than a good write rolled back. A file it still covers is carried into the next record.
TEST_F(StoreWritesTest, ARecordOfTheEarlierFormatRestoresOnlyFilesOlderThanItself) {
  const struct timespec recordTime = {1700000000, 500000000}, before = {1700000000, 0};
  constexpr uint64_t kNoFile = 0xFFFFFFFFFFFF0000u;
  struct Case {
    const char* name;
    const char* now;  // nullptr: missing
    bool newInode;    // the record gives the file's inode as its new one, else as its old one
    bool older;       // older than the record, else of its tick
    const char* after;
  };
  const Case cases[] = {
      {"intact", "the record's bytes", true, true, "the record's bytes"},
      {"torn, older", "the rec", true, true, "the record's bytes"},
      {"written over in its tick", "written over", true, false, "written over"},
      {"not replaced, older", "before it", false, true, "the record's bytes"},
      {"on the old inode, in its tick", "a later file", false, false, "a later file"},
      {"missing", nullptr, false, true, nullptr},
  };
  std::vector<uint8_t> record = {'K', 'S', 'C', '1'};
  auto put = [&](uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) record.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(std::size(cases), 4);
  uint64_t k = 0;
  for (const Case& c : cases) {
    const fs::path p = dir / c.name;
    uint64_t ino = kNoFile + k++;
    if (c.now) {
      ASSERT_TRUE(platform::writeFileAtomically(p, bytes(c.now)));
      setTime(p, c.older ? before : recordTime);
      ino = inodeOf(p);
    }
    const std::string content = "the record's bytes";
    put(std::string_view(c.name).size(), 2);
    record.insert(record.end(), c.name, c.name + std::string_view(c.name).size());
    record.push_back(1);
    put(c.newInode || !c.now ? 0 : ino, 8);    // before
    put(c.newInode ? ino : kNoFile + 100, 8);  // given
    put(content.size(), 4);
    record.insert(record.end(), content.begin(), content.end());
  }
  put(::crc32(0L, record.data(), static_cast<uInt>(record.size())), 4);
  const fs::path recordPath = dir / StoreWrites::kRecordName;
  ASSERT_TRUE(platform::writeFileAtomically(recordPath, record));
  setTime(recordPath, recordTime);

  restart();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = StoreWrites::read(dir / c.name, 100);
    if (c.after) {
      EXPECT_EQ(now, bytes(c.after));
    } else {
      EXPECT_FALSE(now);
    }
  }
  // The next commit writes the current format, still covering the file as its commit made it.
  ASSERT_TRUE(StoreWrites::write(a, bytes("a")));
  EXPECT_EQ(onDisk(recordPath).substr(0, 4), "KSC2");
  const fs::path intact = dir / "intact";
  ASSERT_EQ(::truncate(intact.c_str(), 0), 0);
  backdate(intact);
  reboot();
  EXPECT_EQ(StoreWrites::read(intact, 100), bytes("the record's bytes"));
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
