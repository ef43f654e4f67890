#include "platform/fs/StoreWrites.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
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
#include "platform/log/SystemLog.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMagic[] = {'K', 'S', 'C', '1'};
constexpr size_t kMaxRecordBytes = 64u * 1024 * 1024;
constexpr size_t kMaxFileBytes = 16u * 1024 * 1024;
constexpr size_t kMaxEntries = 4096;

// One file of a commit record: its content (none: removed), the inode the file had before the
// commit (0: none) and the inode the commit gave it (0 for a removal).
struct RecordEntry {
  std::string name;
  std::optional<Bytes> content;
  uint64_t oldIno = 0, newIno = 0;
};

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
};

State& state() {
  static State* s = new State;  // never destroyed: the exit hook and late threads use it
  return *s;
}

// ----- the record format: magic, count, entries, CRC-32 of everything before it

Bytes encodeRecord(const std::vector<RecordEntry>& entries) {
  Bytes out(std::begin(kMagic), std::end(kMagic));
  putBigEndian(out, entries.size(), 4);
  for (const auto& e : entries) {
    putBigEndian(out, e.name.size(), 2);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.push_back(e.content ? 1 : 0);
    putBigEndian(out, e.oldIno, 8);
    putBigEndian(out, e.newIno, 8);
    const size_t n = e.content ? e.content->size() : 0;
    putBigEndian(out, n, 4);
    if (e.content) out.insert(out.end(), e.content->begin(), e.content->end());
  }
  putBigEndian(out, ::crc32(0L, out.data(), static_cast<uInt>(out.size())), 4);
  return out;
}

// None for a record that is damaged or not ours: it is then ignored, as if there were none.
std::optional<std::vector<RecordEntry>> decodeRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof kMagic + 8) return std::nullopt;
  const auto body = bytes.first(bytes.size() - 4);
  ByteReader tail(bytes.last(4));
  uint64_t crc = 0;
  if (!tail.bigEndian(4, &crc) || crc != ::crc32(0L, body.data(), static_cast<uInt>(body.size()))) return std::nullopt;
  ByteReader r(body);
  uint64_t count = 0;
  if (!r.expect(kMagic) || !r.bigEndian(4, &count) || count > kMaxEntries) return std::nullopt;
  std::vector<RecordEntry> entries;
  for (uint64_t i = 0; i < count; ++i) {
    RecordEntry e;
    std::span<const uint8_t> content;
    uint64_t kind = 0;
    if (!r.lengthPrefixed(2, 255, &e.name) || !r.bigEndian(1, &kind) || kind > 1 || !r.bigEndian(8, &e.oldIno) ||
        !r.bigEndian(8, &e.newIno) || !r.lengthPrefixed(4, kMaxFileBytes, &content)) {
      return std::nullopt;
    }
    // A name is one file of the folder, nothing else.
    if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos ||
        e.name.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    if (kind == 1) e.content = Bytes(content.begin(), content.end());
    entries.push_back(std::move(e));
  }
  if (!r.atEnd()) return std::nullopt;
  return entries;
}

// ----- files

struct FileFacts {
  uint64_t ino = 0;  // 0: no file
  struct timespec mtime {};
};

FileFacts factsOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {static_cast<uint64_t>(st.st_ino), st.st_mtim};
}

bool notLater(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// Applies an entry with flushes of its own (a record being played is rare: after a power cut).
bool applyDurably(const fs::path& dir, const RecordEntry& e) {
  const fs::path target = dir / e.name;
  if (e.content) return writeFileAtomically(target, *e.content, FileProtection::OwnerOnly);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return false;
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    flushToDisk(dfd);
    ::close(dfd);
  }
  return true;
}

// The entries of the folder's record that still cover a file which no flush has made durable. An
// entry whose commit did not reach its file (the file is as before it, or torn) is applied now.
// An entry whose file someone changed after the record was written is dropped. Under the lock.
std::vector<RecordEntry> playRecord(const fs::path& dir) {
  const fs::path recordPath = dir / StoreWrites::kRecordName;
  const FileFacts record = factsOf(recordPath);
  if (record.ino == 0) return {};
  const auto bytes = readFile(recordPath, kMaxRecordBytes);
  auto entries = bytes ? decodeRecord(*bytes) : std::nullopt;
  if (!entries) {
    systemLog("store commit record in " + dir.string() + " does not read; ignored");
    return {};
  }
  std::vector<RecordEntry> live;
  for (auto& e : *entries) {
    const FileFacts now = factsOf(dir / e.name);
    // Anything written after the record is someone else's: a file of ours was written before it.
    if (now.ino != 0 && !notLater(now.mtime, record.mtime)) continue;
    if (now.ino == e.newIno) {
      const bool intact = !e.content || readFile(dir / e.name, kMaxFileBytes) == e.content;
      if (intact) {
        live.push_back(std::move(e));
      } else if (!applyDurably(dir, e)) {
        systemLog("store file " + e.name + " not restored from its commit record");
      }
    } else if (now.ino == e.oldIno && !applyDurably(dir, e)) {
      systemLog("store file " + e.name + " not brought up to its commit record");
    }
  }
  return live;
}

void playOnce(State& s, const fs::path& dir) {
  if (!s.played.insert(dir.string()).second) return;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  FileLock lock(dir / ".storecommit.lock");
  (void)playRecord(dir);
}

// A new file's content waiting, unnamed, for its rename.
struct Staged {
  RecordEntry entry;
  int fd = -1;
};

bool stage(const fs::path& dir, Staged& s) {
  if (!s.entry.content) return true;
  s.fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (s.fd < 0) return false;
  const Bytes& data = *s.entry.content;
  bool ok = ::fchmod(s.fd, 0600) == 0;
  for (size_t off = 0; ok && off < data.size();) {
    const ssize_t n = ::write(s.fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  struct stat st {};
  ok = ok && ::fstat(s.fd, &st) == 0;
  if (ok) s.entry.newIno = static_cast<uint64_t>(st.st_ino);
  return ok;
}

bool install(const fs::path& dir, const Staged& s) {
  const fs::path target = dir / s.entry.name;
  if (!s.entry.content) return ::unlink(target.c_str()) == 0 || errno == ENOENT;
  static std::atomic<uint64_t> counter{0};
  const fs::path named =
      dir / ("." + s.entry.name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++));
  const std::string self = "/proc/self/fd/" + std::to_string(s.fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  if (::rename(named.c_str(), target.c_str()) == 0) return true;
  ::unlink(named.c_str());
  return false;
}

// Commits the kept writes of one folder. Under the state's mutex.
bool commitFolder(const fs::path& dir, const std::vector<Kept*>& kept) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    systemLog("store folder " + dir.string() + " is gone; " + std::to_string(kept.size()) + " kept writes dropped");
    return false;
  }
  FileLock lock(dir / ".storecommit.lock");
  if (!lock.held()) return false;
  std::vector<RecordEntry> covered = playRecord(dir);

  std::vector<Staged> staged;
  for (Kept* k : kept) {
    std::string name = k->path.filename().string();
    // A file the record still covers was just read whole by playRecord and found as its entry holds.
    const auto known =
        std::find_if(covered.begin(), covered.end(), [&](const RecordEntry& e) { return e.name == name; });
    const bool same =
        known != covered.end() ? known->content == k->content : readFile(k->path, kMaxFileBytes) == k->content;
    if (same) continue;  // the same bytes, or missing and to be removed
    Staged s;
    s.entry.name = std::move(name);
    s.entry.content = k->content;
    s.entry.oldIno = factsOf(k->path).ino;
    staged.push_back(std::move(s));
  }
  if (staged.empty()) return true;

  bool ok = true;
  for (auto& s : staged) ok = ok && stage(dir, s);
  if (ok) {
    for (const auto& s : staged) std::erase_if(covered, [&](const RecordEntry& e) { return e.name == s.entry.name; });
    for (const auto& s : staged) covered.push_back(s.entry);
    ok = writeFileAtomically(dir / StoreWrites::kRecordName, encodeRecord(covered), FileProtection::OwnerOnly);
  }
  for (const auto& s : staged) {
    if (ok && !install(dir, s)) {
      systemLog("store file " + s.entry.name + " not replaced");
      ok = false;
    }
  }
  for (auto& s : staged) {
    if (s.fd >= 0) ::close(s.fd);
  }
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
    ok = commitFolder(dir, byFolder[dir.string()]) && ok;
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

bool keep(const fs::path& path, std::optional<Bytes> content, bool mustLast) {
  if (path.empty() || !path.has_filename()) return false;
  State& s = state();
  std::unique_lock lock(s.mutex);
  ensureExitHook(s);
  ++s.writes;
  const fs::path absolute = fs::absolute(path).lexically_normal();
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
  const fs::path absolute = fs::absolute(path).lexically_normal();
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
  const fs::path absolute = fs::absolute(path).lexically_normal();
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
}

}  // namespace platform
