#include "platform/fs/AppFolders.h"
#include "platform/fs/HomeFiles.h"
#include "platform/log/SystemLog.h"
#include "platform/settings/Settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

namespace platform {
namespace {

std::mutex gOverrideMutex;
std::optional<fs::path> gHomeOverride;
std::optional<fs::path> gSharedOverride;

fs::path fromSetting(std::optional<std::string> value, const char* fallbackLeaf) {
  if (value) return fs::path(*value);
  return appDataFolder().folder / fallbackLeaf;
}

// Everything the app keeps is its own: files 0600, folders 0700, whatever the umask.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// True when `path` lies strictly inside `root` (compared as written, after normalising). The root
// itself is not inside: a home folder the user chose keeps the modes the user gave it.
bool isInside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  auto parts = [&](const fs::path& x) {
    std::vector<fs::path> out;
    for (const auto& part : fs::absolute(x, ec).lexically_normal()) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  const auto p = parts(path), r = parts(root);
  if (ec || r.empty() || p.size() <= r.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

// The temporary file of a write is named `.<name>.tmp.<pid>.<n>`; gives the pid, or 0.
pid_t temporaryWriterPid(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  const auto tmp = name.rfind(".tmp.");
  if (tmp == std::string_view::npos || tmp == 0) return 0;
  std::string_view rest = name.substr(tmp + 5);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return 0;
  const std::string_view pidText = rest.substr(0, dot), counter = rest.substr(dot + 1);
  for (const char c : counter) {
    if (c < '0' || c > '9') return 0;
  }
  pid_t pid = 0;
  const auto r = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  if (r.ec != std::errc() || r.ptr != pidText.data() + pidText.size() || pid <= 0) return 0;
  return pid;
}

// Each folder is swept once per process, on its first write. The record is never destroyed: queue
// threads still write while the exit handlers run.
void sweepOnce(const fs::path& dir) {
  static auto* mutex = new std::mutex;
  static auto* swept = new std::set<std::string>;
  {
    std::lock_guard lock(*mutex);
    std::error_code ec;
    if (!swept->insert(fs::absolute(dir, ec).lexically_normal().string()).second) return;
  }
  removeStaleTemporaries(dir);
}

bool writeAll(int fd, std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

std::atomic<uint64_t> gFlushes{0};

void flushFolder(const fs::path& dir) {
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    flushToDisk(dfd);
    ::close(dfd);
  }
}

}  // namespace

bool flushToDisk(int fd) {
  gFlushes.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd) == 0;
}

uint64_t diskFlushCount() { return gFlushes.load(std::memory_order_relaxed); }

AppDataFolder appDataFolder() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return {fs::path(x) / "kuile", "XDG_DATA_HOME", {}};
  if (const char* h = std::getenv("HOME"); h && *h) {
    return {fs::path(h) / ".local" / "share" / "kuile", "HOME", {}};
  }
  // The C library's choice, without its quiet fall back to /tmp when TMPDIR names no folder: the
  // state would then go where the user did not point it.
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path temporary = tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
  std::error_code ec;
  const auto status = fs::status(temporary, ec);
  std::optional<std::string> problem;
  if (ec) problem = ec.message();
  else if (!fs::is_directory(status)) problem = "it is not a folder";
  return {temporary / "kuile", tmpdir && *tmpdir ? "TMPDIR" : "", std::move(problem)};
}

fs::path AppFolders::home() {
  {
    std::lock_guard lock(gOverrideMutex);
    if (gHomeOverride) return *gHomeOverride;
  }
  return fromSetting(setting("KUILE_HOME"), "home");
}
fs::path AppFolders::documents() { return home() / "Documents"; }
fs::path AppFolders::library() { return home() / "Library"; }
fs::path AppFolders::caches() { return home() / "Library" / "Caches"; }
fs::path AppFolders::tmp() { return home() / "tmp"; }
fs::path AppFolders::shared() {
  {
    std::lock_guard lock(gOverrideMutex);
    if (gSharedOverride) return *gSharedOverride;
  }
  return fromSetting(setting("KUILE_SHARED"), "shared");
}

namespace {
// Homes and shared folders a test used and replaced: a write still queued for one of them finds it
// gone, and must not make it again because it is no longer the current one.
std::vector<fs::path>& earlierRoots() {
  static auto* roots = new std::vector<fs::path>;  // read by exit-time writers: never destroyed
  return *roots;
}
void replaceOverride(std::optional<fs::path>& slot, std::optional<fs::path> next) {
  std::lock_guard lock(gOverrideMutex);
  if (slot && (!next || *next != *slot)) {
    auto& roots = earlierRoots();
    if (std::find(roots.begin(), roots.end(), *slot) == roots.end()) roots.push_back(*slot);
  }
  slot = std::move(next);
}
// The current home and shared folder, then the earlier ones.
std::vector<fs::path> appRoots() {
  std::vector<fs::path> roots{AppFolders::home(), AppFolders::shared()};
  std::lock_guard lock(gOverrideMutex);
  roots.insert(roots.end(), earlierRoots().begin(), earlierRoots().end());
  return roots;
}
}  // namespace

void AppFolders::setHomeForTesting(std::optional<fs::path> h) { replaceOverride(gHomeOverride, std::move(h)); }
void AppFolders::setSharedForTesting(std::optional<fs::path> s) { replaceOverride(gSharedOverride, std::move(s)); }

bool isUnderAppFolders(const fs::path& path) {
  return isInside(path, AppFolders::home()) || isInside(path, AppFolders::shared());
}

namespace {
// The home or shared folder (current or earlier) that `target` is or lies in, normalised.
std::optional<fs::path> appRootOf(const fs::path& target) {
  std::error_code ec;
  std::optional<fs::path> found;
  for (const fs::path& root : appRoots()) {
    fs::path r = fs::absolute(root, ec).lexically_normal();
    if (!r.has_filename()) r = r.parent_path();
    if (!ec && !r.empty() && (r == target || isInside(target, r))) found = r;
  }
  return found;
}
// The home and shared folders a program's start made (createAppFolders), normalised. Never
// destroyed: exit-time writers read it.
struct StartedRoots {
  std::mutex mutex;
  std::set<std::string> roots, said;
};
StartedRoots& startedRoots() {
  static auto* roots = new StartedRoots;
  return *roots;
}

// Says once, of a home or shared folder the start made, that it went while the app ran: what it
// held is lost, and the app goes on with it made again, or writes nothing more there when the
// folder that held it went too.
void reportRootGone(const fs::path& root, bool madeAgain) {
  StartedRoots& s = startedRoots();
  {
    std::lock_guard lock(s.mutex);
    if (!s.roots.count(root.string()) || !s.said.insert(root.string() + (madeAgain ? "+" : "-")).second) return;
  }
  systemLog("the folder " + root.string() + " was removed while the app ran; " +
            (madeAgain ? "it is made again, without what it held"
                       : "the folder that held it went too, so nothing more is written there"));
}

}  // namespace

bool ensureDirectory(const fs::path& dir, FileProtection protection) {
  if (dir.empty()) return false;
  std::error_code ec;
  const fs::path target = fs::absolute(dir, ec).lexically_normal();
  if (ec) return false;
  struct stat st {};
  // The usual case, before every write: the folder is there and owner-only, so nothing is made or
  // tightened (the checks below cost more than the write they guard).
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0) return true;
  // The home or shared folder the target lies in: nothing above it is made here, so a home whose
  // folder goes while this runs is not brought back (its own mkdir then fails). One that is missing
  // with the folder that should hold it went: a write then fails rather than bring it back (HomeFiles.h).
  const std::optional<fs::path> appRoot = appRootOf(target);
  if (appRoot && !fs::exists(*appRoot, ec) && !fs::exists(appRoot->parent_path(), ec)) {
    reportRootGone(*appRoot, false);
    return false;
  }
  // Missing folders are made one by one, owner-only, never with the umask's wider modes.
  fs::path at;
  for (const auto& part : target) {
    at /= part;
    if (part.empty() || part == at.root_path()) continue;
    if (appRoot && isInside(*appRoot, at)) continue;
    if (::mkdir(at.c_str(), kDirMode) == 0) {
      // The start made the home and shared folder: one made here went while the app ran.
      if (appRoot && at == *appRoot) reportRootGone(at, true);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // An existing folder of ours with wider modes (made by an earlier version) is tightened.
  if ((st.st_mode & 077) != 0 && (protection == FileProtection::OwnerOnly || isUnderAppFolders(target))) {
    if (::chmod(target.c_str(), kDirMode) != 0) return false;
  }
  return true;
}

int openOwnerOnly(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && isUnderAppFolders(path)) {
    ::fchmod(fd, st.st_mode & 0700);
  }
  return fd;
}

std::optional<FolderError> createAppFolders() {
  for (const fs::path& root : {AppFolders::home(), AppFolders::shared()}) {
    std::error_code ec;
    fs::path target = fs::absolute(root, ec).lexically_normal();
    if (!target.has_filename()) target = target.parent_path();
    auto failed = [&](const fs::path& at, int error) { return FolderError{root, at, at == target, error}; };
    if (ec) return failed(target, ec.value());
    if (target.empty()) return failed(target, ENOENT);
    fs::path at;
    for (const auto& part : target) {
      at /= part;
      if (part.empty() || part == at.root_path()) continue;
      if (::mkdir(at.c_str(), kDirMode) == 0) continue;
      const int error = errno;
      struct stat st {};
      if (error != EEXIST) return failed(at, error);
      if (::stat(at.c_str(), &st) != 0) return failed(at, errno);
      if (!S_ISDIR(st.st_mode)) return failed(at, ENOTDIR);
    }
    errno = 0;
    if (!ensureDirectory(target)) return failed(target, errno != 0 ? errno : EACCES);
    StartedRoots& s = startedRoots();
    std::lock_guard lock(s.mutex);
    s.roots.insert(target.string());
  }
  return std::nullopt;
}

namespace {
struct HomeWriters {
  std::mutex mutex;
  std::vector<std::function<void()>> finishes;
};
HomeWriters& homeWriters() {
  static HomeWriters* writers = new HomeWriters;  // used from exit-time writers too: never destroyed
  return *writers;
}
}  // namespace

void addHomeWriter(std::function<void()> finish) {
  HomeWriters& w = homeWriters();
  std::lock_guard lock(w.mutex);
  w.finishes.push_back(std::move(finish));
}

void finishHomeWrites() {
  std::vector<std::function<void()>> finishes;
  {
    HomeWriters& w = homeWriters();
    std::lock_guard lock(w.mutex);
    finishes = w.finishes;
  }
  // Two rounds: a wait can hand work to a writer already waited for (a sign-in's last store work
  // writes the process report).
  for (int round = 0; round < 2; ++round) {
    for (const auto& finish : finishes) finish();
  }
}

size_t removeStaleTemporaries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const pid_t pid = temporaryWriterPid(e->d_name);
    if (pid == 0 || pid == ::getpid()) continue;
    // Only a writer that is gone: its process no longer exists and nobody holds the file's lock
    // (a live writer holds it from before the file has a name until it is renamed).
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

bool writeFileAtomically(const fs::path& path, std::span<const uint8_t> data, FileProtection protection,
                         Durability durability) {
  const bool durable = durability == Durability::Durable;
  if (path.empty() || !path.has_filename()) return false;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!ensureDirectory(dir, protection)) return false;
  sweepOnce(dir);

  static std::atomic<uint64_t> counter{0};
  auto temporaryName = [&] {
    return dir /
           ("." + path.filename().string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++));
  };
  fs::path tmpPath = temporaryName();
  // The new content is written to an unnamed file, so a writer killed mid-write leaves nothing
  // behind (the file would be a full copy of the store, secrets included). It gets a name only
  // for the moment between link and rename.
  bool named = false;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    // A file system without unnamed files: a named temporary, swept later if its writer dies.
    fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    named = true;
  }
  if (fd < 0) return false;
  // Held until the rename: the sweep never takes a file whose writer is still at work.
  ::flock(fd, LOCK_EX);
  bool ok = ::fchmod(fd, kFileMode) == 0;  // the umask must not change the mode
  ok = ok && writeAll(fd, data) && (!durable || flushToDisk(fd));
  if (ok && !named) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmpPath.c_str(), AT_SYMLINK_FOLLOW) == 0;
    for (int tries = 0; !ok && errno == EEXIST && tries < 8; ++tries) {
      tmpPath = temporaryName();
      ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmpPath.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    named = ok;
  }
  if (ok) ok = ::rename(tmpPath.c_str(), path.c_str()) == 0;
  if (!ok && named) ::unlink(tmpPath.c_str());
  ok = (::close(fd) == 0) && ok;
  if (!ok) return false;
  if (durable) flushFolder(dir);  // the rename itself
  return true;
}

bool createFileAtomically(const fs::path& path, std::span<const uint8_t> data, FileProtection protection,
                          Durability durability) {
  const bool durable = durability == Durability::Durable;
  if (path.empty() || !path.has_filename()) return false;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!ensureDirectory(dir, protection)) return false;
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    // A file system without unnamed files: a named temporary linked into place, then dropped.
    static std::atomic<uint64_t> counter{0};
    const fs::path tmp =
        dir / ("." + path.filename().string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    if (!writeFileAtomically(tmp, data, protection, durability)) return false;
    const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
    ::unlink(tmp.c_str());
    return linked;
  }
  bool ok = ::fchmod(fd, kFileMode) == 0 && writeAll(fd, data) && (!durable || flushToDisk(fd));
  // link() refuses an existing name: of two processes creating the file at once, one wins.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ok = ok && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) return false;
  if (durable) flushFolder(dir);
  return true;
}

bool writeFileAtomically(const fs::path& path, std::string_view data, FileProtection protection,
                         Durability durability) {
  return writeFileAtomically(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                             protection, durability);
}

std::optional<std::vector<uint8_t>> readFile(const fs::path& path, size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  // A file of ours that an earlier version left readable by others is tightened on first read.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && isUnderAppFolders(path)) {
    ::fchmod(fd, st.st_mode & 0700);
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return std::nullopt;
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

}  // namespace platform
