#include "platform/fs/StoreWrites.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/fs/AppFolders.h"
#include "platform/fs/ByteReader.h"
#include "platform/fs/FileLock.h"
#include "platform/fs/FileProblems.h"
#include "platform/fs/OwnFiles.h"
#include "platform/fs/StoreRecord.h"
#include "platform/log/SystemLog.h"

namespace platform {
namespace {

using namespace store_record;

constexpr size_t kMaxRecordBytes = 64u * 1024 * 1024;

namespace fs = std::filesystem;

struct Kept {
  fs::path path;
  std::optional<Bytes> content;
  bool mustLast = true;
};

// A writer of a file of its own that goes with the commit (writeAlong).
struct Along {
  std::string key;
  std::function<bool()> writer;
  bool mustLast = true;
};

// The writers along one commit took; they run once the state's lock is let go.
struct AlongBatch {
  std::vector<Along> writers;
  bool ok = true;  // under State::alongRun
};

struct State {
  std::recursive_mutex mutex;
  uint64_t generation = 1;
  int holds = 0;
  uint64_t writes = 0;
  std::vector<Kept> kept;        // in the order first written
  std::vector<Along> along;      // run after the kept files, in the order first kept
  std::set<std::string> played;  // folders whose record this process has looked at
  bool exitHookSet = false;
  // Writers along run outside `mutex`: one waits for another program's lock (the app group's), which
  // must not stall every store of the app. Commits queue their batches here, under `mutex`, in commit
  // order; whoever holds `alongRun` runs those queued, in that order.
  std::deque<std::shared_ptr<AlongBatch>> alongDue;
  std::mutex alongRun;
  std::optional<std::string> bootIdForTesting;
  std::function<void(size_t)> commitStepForTesting;
};

State& state() {
  static State* s = new State;  // never destroyed: the exit hook and late threads use it
  return *s;
}

// This boot's id: a power cut starts a new one. Empty when it cannot be read (every record then
// counts as written before a power cut). Under the state's lock.
std::string bootId(const State& s) {
  if (s.bootIdForTesting) return *s.bootIdForTesting;
  // Never destroyed: the exit hook's commit reads it after static destructors may have run.
  static const std::string* const id = new std::string([] {
    std::string text;
    if (auto bytes = readFile("/proc/sys/kernel/random/boot_id", 256)) text.assign(bytes->begin(), bytes->end());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
    return plain && text.size() <= kMaxBootIdBytes ? text : std::string();
  }());
  return *id;
}

// Unique within a boot: the process, its commits so far, the monotonic clock.
Bytes newCommitId() {
  static std::atomic<uint32_t> counter{0};
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  Bytes id;
  putBigEndian(id, static_cast<uint64_t>(::getpid()), 4);
  putBigEndian(id, counter++, 4);
  putBigEndian(id, static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec), 8);
  return id;
}

// ----- files

// A file as one open of it shows it.
struct Seen {
  uint64_t ino = 0;  // 0: no regular file there
  struct timespec mtime {};
  uint64_t size = 0;
  std::optional<Bytes> bytes;  // when asked for and read whole within the limit
  std::optional<Digest> over;  // when asked for and longer than the limit: the digest of its bytes
};

// The digest of the file's bytes, when they were read.
std::optional<Digest> digestOfSeen(const Seen& seen) { return seen.bytes ? digestOf(*seen.bytes) : seen.over; }

// `wantBytes(seen)` says, from its inode and times, whether to read the file; the bytes and the facts
// are of the same file even while someone replaces it. A file over `maxBytes` is read through for
// its digest alone.
template <typename WantBytes>
Seen look(const fs::path& path, size_t maxBytes, WantBytes wantBytes) {
  Seen seen;
  struct stat st {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Unreadable, but there: its facts still count.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      seen = {static_cast<uint64_t>(st.st_ino), st.st_mtim, static_cast<uint64_t>(st.st_size), std::nullopt,
              std::nullopt};
    }
    return seen;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return seen;
  }
  seen = {static_cast<uint64_t>(st.st_ino), st.st_mtim, static_cast<uint64_t>(st.st_size), std::nullopt, std::nullopt};
  if (wantBytes(seen)) {
    // A file of ours that an earlier version left readable by others is tightened, as readFile does.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && isUnderAppFolders(path)) {
      ::fchmod(fd, st.st_mode & 0700);
    }
    if (seen.size > maxBytes) {
      seen.over = digestOfRest(fd, {});
    } else {
      Bytes out(static_cast<size_t>(seen.size) + 1);
      size_t got = 0;
      bool ok = true;
      for (;;) {
        if (got == out.size()) out.resize(std::min(out.size() * 2, maxBytes + 1));
        if (got == out.size()) break;  // more than maxBytes
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = n == 0;
          break;
        }
        got += static_cast<size_t>(n);
      }
      if (ok && got <= maxBytes) {
        out.resize(got);
        seen.bytes = std::move(out);
      } else if (ok) {  // it grew past the limit meanwhile
        seen.over = digestOfRest(fd, std::span<const uint8_t>(out.data(), got));
      }
    }
  }
  ::close(fd);
  return seen;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What a power cut can leave of a file whose content had not reached the disk: a part of it (the
// length it had reached), some of it zeros where the blocks were not written.
bool mayBeTornFrom(std::span<const uint8_t> now, std::span<const uint8_t> whole) {
  if (now.size() > whole.size()) return false;
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i] != whole[i] && now[i] != 0) return false;
  }
  return true;
}
// The same, knowing only the whole's length.
bool mayBeTornFrom(std::span<const uint8_t> now, uint64_t wholeSize) {
  return now.size() < wholeSize ||
         (now.size() == wholeSize && std::all_of(now.begin(), now.end(), [](uint8_t b) { return b == 0; }));
}

// How far a record's commit is known to have got, which says what a file unlike its entry can be.
enum class Since {
  // Marked finished (or played) in this boot: every difference is a later write of someone's.
  Finished,
  // Written in this boot, not marked: its process died before its renames were all done. Nothing is
  // torn (only a power cut tears, and it starts a new boot).
  Interrupted,
  // Written in another boot, or one not known: a power cut may have lost renames and content.
  PowerCut,
  // The earlier format knows only inodes: a file older than the record alone is provably not a later
  // write. A file that may be one is left as it is: a lost repair costs less than rolling back a
  // good write, which would happen with no crash at all.
  EarlierFormat,
};

enum class Fate {
  Covered,  // as the commit made it: the record still covers it
  Restore,  // provably left unfinished by the commit: gets the entry's content
  Leave,    // someone's since: not ours any more
};

Fate judge(const RecordEntry& e, const Seen& now, Since since, const struct timespec& recordTime) {
  const bool present = now.ino != 0;
  if (e.content ? now.ino == e.newIno && now.bytes == e.content : !present) return Fate::Covered;
  // Anything written after the record has a time not before the record's: an older file is ours.
  const bool olderThanRecord = present && earlier(now.mtime, recordTime);
  bool unfinished = false;
  switch (since) {
    case Since::Finished: break;
    case Since::Interrupted:
      // A rename not done: the file it replaces, exactly as the commit found it (its bytes too, when
      // the commit could read them); or none yet.
      if (e.pending && e.oldIno == 0) {
        unfinished = !present;
      } else if (e.pending && now.ino == e.oldIno && sameTime(now.mtime, e.oldMtime) && now.size == e.oldSize) {
        const auto digest = e.oldDigest ? digestOfSeen(now) : std::nullopt;
        unfinished = !e.oldDigest || (digest && *digest == *e.oldDigest);
      }
      break;
    case Since::PowerCut:
      if (!present) {
        unfinished = e.pending && e.oldIno == 0;  // a new file whose name was lost
      } else if (e.content && now.ino == e.newIno) {
        // Renamed but its content lost: older than the record, or of its time holding what a cut leaves.
        unfinished =
            olderThanRecord || (!earlier(recordTime, now.mtime) && now.bytes && mayBeTornFrom(*now.bytes, *e.content));
      } else if (now.ino == e.oldIno) {
        // The rename lost: the file it replaces, older than the record, or (a pending entry) untouched
        // since the commit saw it, torn perhaps.
        const auto digest = e.pending && e.oldDigest ? digestOfSeen(now) : std::nullopt;
        unfinished = olderThanRecord ||
                     (e.pending && sameTime(now.mtime, e.oldMtime) &&
                      ((digest && *digest == *e.oldDigest) || (now.bytes && mayBeTornFrom(*now.bytes, e.oldSize))));
      }
      break;
    case Since::EarlierFormat: unfinished = olderThanRecord && (now.ino == e.newIno || now.ino == e.oldIno); break;
  }
  return unfinished ? Fate::Restore : Fate::Leave;
}

// Applies an entry with flushes of its own (a record being played is rare: after a crash).
bool applyDurably(const fs::path& dir, const RecordEntry& e) {
  const fs::path target = dir / e.name;
  if (e.content) return writeFileAtomically(target, *e.content, FileProtection::OwnerOnly);
  if (!removeOwnFile(target) && errno != ENOENT) return false;
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    flushToDisk(dfd);
    ::close(dfd);
  }
  return true;
}

// An entry that still covers its file, and the file as the play saw it (its bytes are the entry's).
struct Covering {
  RecordEntry entry;
  Seen seen;
};

// Plays the folder's record: restores each file its commit provably left unfinished (durably), and
// gives the entries that still cover a file which no flush has made durable. Under the folder's
// lock, whose file holds the mark (`lockFd`; -1: none).
std::vector<Covering> playRecord(const State& s, const fs::path& dir, int lockFd) {
  const Seen recordFile = look(dir / StoreWrites::kRecordName, kMaxRecordBytes, [](const Seen&) { return true; });
  if (recordFile.ino == 0) return {};
  auto record = recordFile.bytes ? decodeRecord(*recordFile.bytes) : std::nullopt;
  if (!record) {
    systemLog("store commit record in " + dir.string() + " does not read; ignored");
    return {};
  }
  const std::string boot = bootId(s);
  Since since = Since::PowerCut;
  if (record->earlierFormat) {
    since = Since::EarlierFormat;
  } else if (markedFinished(lockFd, boot, record->commitId)) {
    since = Since::Finished;
  } else if (!boot.empty() && record->bootId == boot) {
    since = Since::Interrupted;
  }
  std::vector<Covering> live;
  bool played = true;
  for (auto& e : record->entries) {
    Seen now = look(dir / e.name, kMaxFileBytes, [&](const Seen& f) {
      return f.ino == e.newIno || (since != Since::Finished && f.ino == e.oldIno);
    });
    switch (judge(e, now, since, recordFile.mtime)) {
      case Fate::Covered:
        now.bytes.reset();  // the entry's content
        live.push_back({std::move(e), std::move(now)});
        break;
      case Fate::Restore:
        if (applyDurably(dir, e)) {
          systemLog("store file " + e.name + " restored from its commit record");
        } else {
          systemLog("store file " + e.name + " not restored from its commit record");
          played = false;
        }
        break;
      case Fate::Leave: break;
    }
  }
  // Played whole: from now on in this boot, a file unlike its entry is someone's later write.
  if (played && (since == Since::Interrupted || since == Since::PowerCut)) markFinished(lockFd, boot, record->commitId);
  return live;
}

void playOnce(State& s, const fs::path& dir) {
  if (!s.played.insert(dir.string()).second) return;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  FileLock lock(dir / ".storecommit.lock");
  (void)playRecord(s, dir, lock.fd());
}

// A new file's content waiting, unnamed, for its rename.
struct Staged {
  RecordEntry entry;
  int fd = -1;
};

// Each answers why it failed (the file and the system's reason), or none.
using Failure = std::optional<std::string>;

Failure stage(const fs::path& dir, Staged& s) {
  if (!s.entry.content) return std::nullopt;
  auto failed = [&](int error) -> Failure {
    return (dir / s.entry.name).string() + ": " + fileErrorReason(dir, error);
  };
  s.fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (s.fd < 0) return failed(errno);
  const Bytes& data = *s.entry.content;
  if (::fchmod(s.fd, 0600) != 0) return failed(errno);
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(s.fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    off += static_cast<size_t>(n);
  }
  struct stat st {};
  if (::fstat(s.fd, &st) != 0) return failed(errno);
  s.entry.newIno = static_cast<uint64_t>(st.st_ino);
  return std::nullopt;
}

Failure install(const fs::path& dir, const Staged& s) {
  const fs::path target = dir / s.entry.name;
  auto failed = [&](const fs::path& at, int error) -> Failure {
    return target.string() + " not replaced: " + fileErrorReason(at, error);
  };
  if (!s.entry.content) {
    if (::unlink(target.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return failed(target, errno);
  }
  static std::atomic<uint64_t> counter{0};
  const fs::path named =
      dir / ("." + s.entry.name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++));
  const std::string self = "/proc/self/fd/" + std::to_string(s.fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) return failed(dir, errno);
  if (::rename(named.c_str(), target.c_str()) == 0) return std::nullopt;
  const int error = errno;
  ::unlink(named.c_str());
  return failed(target, error);
}

// Commits the kept writes of one folder. Under the state's mutex.
bool commitFolder(State& st, const fs::path& dir, const std::vector<Kept*>& kept) {
  const std::string dropped = std::to_string(kept.size()) + " kept writes dropped";
  struct stat folder {};
  if (::stat(dir.c_str(), &folder) != 0) {
    // Gone only when the system says so; else its reason (a folder on the way without access, say).
    if (errno == ENOENT) systemLog("store folder " + dir.string() + " is gone; " + dropped);
    else systemLog("store folder " + dir.string() + " cannot be used: " + fileErrorReason(dir, errno) + "; " + dropped);
    return false;
  }
  if (!S_ISDIR(folder.st_mode)) {
    systemLog("store folder " + dir.string() + " cannot be used: it is not a folder; " + dropped);
    return false;
  }
  FileLock lock(dir / ".storecommit.lock");
  if (!lock.held()) {
    systemLog("store commit in " + dir.string() + " failed: " + lastFileProblem() + "; " + dropped);
    return false;
  }
  std::vector<Covering> covered = playRecord(st, dir, lock.fd());

  std::vector<Staged> staged;
  Failure failure;
  for (Kept* k : kept) {
    std::string name = k->path.filename().string();
    // A file the record still covers was just read whole by playRecord and found as its entry holds.
    const auto known =
        std::find_if(covered.begin(), covered.end(), [&](const Covering& c) { return c.entry.name == name; });
    Seen read;
    if (known == covered.end()) read = look(k->path, kMaxFileBytes, [](const Seen&) { return true; });
    const Seen& old = known != covered.end() ? known->seen : read;
    const std::optional<Bytes>& oldBytes = known != covered.end() ? known->entry.content : read.bytes;
    const bool same = k->content ? oldBytes == k->content : old.ino == 0;
    if (same) continue;  // the same bytes, or missing and to be removed
    // A file the process may not write is someone else's: neither replaced nor removed, and the
    // commit fails whole, every file left as it was.
    if (!failure && old.ino != 0 && !mayReplaceFile(k->path)) failure = lastFileProblem();
    Staged s;
    s.entry.name = std::move(name);
    s.entry.content = k->content;
    s.entry.oldIno = old.ino;
    s.entry.oldMtime = old.mtime;
    s.entry.oldSize = old.size;
    if (old.ino != 0) s.entry.oldDigest = oldBytes ? std::optional(digestOf(*oldBytes)) : old.over;
    staged.push_back(std::move(s));
  }
  if (staged.empty()) return true;

  Record record;
  record.bootId = bootId(st);
  record.commitId = newCommitId();
  for (auto& s : staged) {
    if (!failure) failure = stage(dir, s);
  }
  bool ok = !failure;
  if (ok) {
    // Files earlier commits renamed stay covered; of what they replaced only the inode still counts
    // (a file of it older than the record is provably no later write).
    for (auto& c : covered) {
      if (std::any_of(staged.begin(), staged.end(), [&](const Staged& s) { return s.entry.name == c.entry.name; })) {
        continue;
      }
      RecordEntry e = std::move(c.entry);
      e.pending = false;
      e.oldMtime = {};
      e.oldSize = 0;
      e.oldDigest.reset();
      record.entries.push_back(std::move(e));
    }
    for (const auto& s : staged) record.entries.push_back(s.entry);
    const Bytes encoded = encodeRecord(record);
    // A record the next play could not read back would leave a killed commit half done: such a
    // commit (a file over the size a record holds, say) fails whole, every file left as it was.
    const bool readsBack = encoded.size() <= kMaxRecordBytes && record.entries.size() <= kMaxEntries &&
                           std::all_of(record.entries.begin(), record.entries.end(), [](const RecordEntry& e) {
                             return !e.content || e.content->size() <= kMaxFileBytes;
                           });
    if (!readsBack) systemLog("store commit in " + dir.string() + " refused: more than its commit record can hold");
    ok = readsBack && writeFileAtomically(dir / StoreWrites::kRecordName, encoded, FileProtection::OwnerOnly);
    if (readsBack && !ok) failure = lastFileProblem();
  }
  size_t renamed = 0;
  if (ok && st.commitStepForTesting) st.commitStepForTesting(renamed);
  for (const auto& s : staged) {
    if (!ok) break;
    if ((failure = install(dir, s))) {
      ok = false;
    } else if (st.commitStepForTesting) {
      st.commitStepForTesting(++renamed);
    }
  }
  if (ok) markFinished(lock.fd(), record.bootId, record.commitId);
  for (auto& s : staged) {
    if (s.fd >= 0) ::close(s.fd);
  }
  if (failure) systemLog("store commit in " + dir.string() + " failed: " + *failure);
  return ok;
}

// What a commit leaves for after the state's lock: its writers along.
class Settled {
 public:
  Settled() = default;
  Settled(bool ok, std::shared_ptr<AlongBatch> along) : ok_(ok), along_(std::move(along)) {}

  // Without the state's lock: runs the writers along queued so far (this commit's among them) and
  // says whether the commit's files and writers all went through. Inside a writer along (one that
  // writes a store, say), the writers this commit queued run after it, on this thread, in commit
  // order; only the files are reported, and a failing writer is logged when it runs.
  bool finish(State& s) {
    if (!along_) return ok_;
    static thread_local bool runningAlong = false;
    if (runningAlong) return ok_;
    std::lock_guard run(s.alongRun);
    runningAlong = true;
    struct Done {
      ~Done() { runningAlong = false; }
    } done;
    for (;;) {
      std::shared_ptr<AlongBatch> batch;
      {
        std::lock_guard lock(s.mutex);
        if (s.alongDue.empty()) break;
        batch = std::move(s.alongDue.front());
        s.alongDue.pop_front();
      }
      for (auto& a : batch->writers) {
        if (!a.writer()) {
          systemLog("store file " + a.key + " written along the commit failed");
          batch->ok = false;
        }
      }
    }
    return ok_ && along_->ok;
  }

 private:
  bool ok_ = true;
  std::shared_ptr<AlongBatch> along_;
};

Settled commitLocked(State& s) {
  if (s.kept.empty() && s.along.empty()) return {};
  std::vector<Kept> kept = std::move(s.kept);
  s.kept.clear();
  std::vector<Along> along = std::move(s.along);
  s.along.clear();
  // One commit per folder, folders in the order first written.
  std::map<std::string, std::vector<Kept*>> byFolder;
  std::vector<fs::path> order;
  for (auto& k : kept) {
    auto& list = byFolder[k.path.parent_path().string()];
    if (list.empty()) order.push_back(k.path.parent_path());
    list.push_back(&k);
  }
  bool ok = true;
  for (const auto& dir : order) {
    s.played.insert(dir.string());  // the commit plays the record first
    ok = commitFolder(s, dir, byFolder[dir.string()]) && ok;
  }
  // Queued in commit order, so the writers of one key run in the order they were kept.
  std::shared_ptr<AlongBatch> batch;
  if (!along.empty()) {
    batch = std::make_shared<AlongBatch>();
    batch->writers = std::move(along);
    s.alongDue.push_back(batch);
  }
  return {ok, std::move(batch)};
}

// A commit at the end of a hold: only when something kept must last.
Settled settleLocked(State& s) {
  const bool due = std::any_of(s.kept.begin(), s.kept.end(), [](const Kept& k) { return k.mustLast; }) ||
                   std::any_of(s.along.begin(), s.along.end(), [](const Along& a) { return a.mustLast; });
  return due ? commitLocked(s) : Settled{};
}

// Under the lock.
void ensureExitHook(State& s) {
  if (s.exitHookSet) return;
  s.exitHookSet = true;
  // What is still kept when the process ends normally is written then.
  std::atexit([] { (void)StoreWrites::commit(); });
}

// Without a working folder (removed under the process) a relative path stays as it is: its
// reads and writes then fail as the system says, where the throwing overload would end the process.
fs::path absoluteOf(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

bool keep(const fs::path& path, std::optional<Bytes> content, bool mustLast) {
  if (path.empty() || !path.has_filename()) return false;
  State& s = state();
  std::unique_lock lock(s.mutex);
  ensureExitHook(s);
  ++s.writes;
  const fs::path absolute = absoluteOf(path);
  auto it = std::find_if(s.kept.begin(), s.kept.end(), [&](const Kept& k) { return k.path == absolute; });
  if (it != s.kept.end()) {
    it->content = std::move(content);
    it->mustLast = it->mustLast || mustLast;
  } else {
    s.kept.push_back({absolute, std::move(content), mustLast});
  }
  if (s.holds > 0) return true;
  Settled settled = settleLocked(s);
  lock.unlock();
  return settled.finish(s);
}

}  // namespace

StoreWrites::Hold::Hold() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.holds;
  generation_ = s.generation;
}

StoreWrites::Hold::~Hold() {
  if (generation_ == 0) return;
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (generation_ != s.generation || --s.holds > 0) return;
  Settled settled = settleLocked(s);
  lock.unlock();
  if (!settled.finish(s)) systemLog("store commit failed; see the lines above");
}

bool StoreWrites::Hold::active() const {
  if (generation_ == 0) return false;
  State& s = state();
  std::lock_guard lock(s.mutex);
  return generation_ == s.generation;
}

StoreWrites::Hold::Hold(Hold&& other) noexcept : generation_(std::exchange(other.generation_, 0)) {}

StoreWrites::Hold& StoreWrites::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Hold gone(std::move(*this));
    generation_ = std::exchange(other.generation_, 0);
  }
  return *this;
}

bool StoreWrites::write(const std::filesystem::path& path, std::span<const uint8_t> bytes, Change change) {
  return keep(path, Bytes(bytes.begin(), bytes.end()), change == Change::MustLast);
}

bool StoreWrites::remove(const std::filesystem::path& path) { return keep(path, std::nullopt, true); }

bool StoreWrites::writeAlong(std::string key, std::function<bool()> writer, Change change) {
  if (key.empty() || !writer) return false;
  const bool mustLast = change == Change::MustLast;
  State& s = state();
  std::unique_lock lock(s.mutex);
  ensureExitHook(s);
  ++s.writes;
  auto it = std::find_if(s.along.begin(), s.along.end(), [&](const Along& a) { return a.key == key; });
  if (it != s.along.end()) {
    it->writer = std::move(writer);
    it->mustLast = it->mustLast || mustLast;
  } else {
    s.along.push_back({std::move(key), std::move(writer), mustLast});
  }
  if (s.holds > 0) return true;
  Settled settled = settleLocked(s);
  lock.unlock();
  return settled.finish(s);
}

std::optional<std::vector<uint8_t>> StoreWrites::read(const std::filesystem::path& path, size_t maxBytes) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const fs::path absolute = absoluteOf(path);
  for (const auto& k : s.kept) {
    if (k.path != absolute) continue;
    if (k.content && k.content->size() > maxBytes) return std::nullopt;
    return k.content;
  }
  playOnce(s, absolute.parent_path());
  return readFile(absolute, maxBytes);
}

bool StoreWrites::exists(const std::filesystem::path& path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const fs::path absolute = absoluteOf(path);
  for (const auto& k : s.kept) {
    if (k.path == absolute) return k.content.has_value();
  }
  playOnce(s, absolute.parent_path());
  std::error_code ec;
  return fs::exists(absolute, ec);
}

bool StoreWrites::commit() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  Settled settled = commitLocked(s);
  lock.unlock();
  return settled.finish(s);
}

bool StoreWrites::held() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.holds > 0;
}

size_t StoreWrites::keptCount() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.kept.size() + s.along.size();
}

uint64_t StoreWrites::writeSerial() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.writes;
}

void StoreWrites::discardForTesting() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.kept.clear();
  s.along.clear();
  s.played.clear();
  s.holds = 0;
  ++s.generation;
  s.bootIdForTesting.reset();
  s.commitStepForTesting = nullptr;
}

void StoreWrites::setBootIdForTesting(std::optional<std::string> bootId) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.bootIdForTesting = std::move(bootId);
}

void StoreWrites::setCommitStepForTesting(std::function<void(size_t renamed)> step) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.commitStepForTesting = std::move(step);
}

}  // namespace platform
