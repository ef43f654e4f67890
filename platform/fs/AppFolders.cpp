#include "platform/fs/AppFolders.h"
#include "platform/fs/FileProblems.h"
#include "platform/fs/HomeFiles.h"
#include "platform/fs/OwnFiles.h"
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
#include <cstring>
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
  AppDataFolder out;
  // A relative path would put the state under whatever folder the program starts in, where the next
  // start from elsewhere does not find it: such a value is ignored, as the XDG rule has it.
  auto absolute = [&](const char* name) -> const char* {
    const char* value = std::getenv(name);
    if (!value || !*value) return nullptr;
    if (value[0] == '/') return value;
    out.ignored.push_back(std::string(name) + "=" + quotedSettingValue(value));
    return nullptr;
  };
  if (const char* x = absolute("XDG_DATA_HOME")) {
    out.folder = fs::path(x) / "kuile";
    out.variable = "XDG_DATA_HOME";
    return out;
  }
  if (const char* h = absolute("HOME")) {
    out.folder = fs::path(h) / ".local" / "share" / "kuile";
    out.variable = "HOME";
    return out;
  }
  // The C library's choice, without its quiet fall back to /tmp when TMPDIR names no folder: the
  // state would then go where the user did not point it.
  const char* tmpdir = absolute("TMPDIR");
  const fs::path temporary = tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
  std::error_code ec;
  const auto status = fs::status(temporary, ec);
  if (ec) out.problem = ec.message();
  else if (!fs::is_directory(status)) out.problem = "it is not a folder";
  out.folder = temporary / "kuile";
  out.variable = tmpdir ? "TMPDIR" : "";
  return out;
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

std::optional<fs::path> linkInAppFolders(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::absolute(path, ec).lexically_normal();
  if (ec) return std::nullopt;
  // The deepest root it lies in (a shared folder inside the home may itself be a link); the
  // earlier ones, which a test process gathers by the hundred, only for a path in no current one.
  auto deepest = [&](const std::vector<fs::path>& roots) {
    std::optional<fs::path> found;
    for (const fs::path& named : roots) {
      fs::path r = fs::absolute(named, ec).lexically_normal();
      if (!r.has_filename()) r = r.parent_path();
      if (ec || r.empty() || (r != target && !isInside(target, r))) continue;
      if (!found || isInside(r, *found)) found = r;
    }
    return found;
  };
  std::optional<fs::path> root = deepest({AppFolders::home(), AppFolders::shared()});
  if (!root) {
    std::vector<fs::path> earlier;
    {
      std::lock_guard lock(gOverrideMutex);
      earlier = earlierRoots();
    }
    root = deepest(earlier);
  }
  if (!root || *root == target) return std::nullopt;
  // Each folder is entered from the one above without following a link (the root itself may be
  // one). Only a folder that is there but cannot be entered as one is looked at more closely.
  int fd = ::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  fs::path at = *root;
  std::optional<fs::path> link;
  for (const auto& part : target.lexically_relative(*root)) {
    if (fd < 0) break;
    if (part.empty() || part == ".") continue;
    at /= part;
    const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (next < 0 && errno == ENOTDIR && ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      link = at;
    }
    ::close(fd);
    fd = next;  // missing, or no folder: nothing further on is there to follow
  }
  if (fd >= 0) ::close(fd);
  return link;
}

namespace {
// The words for a link on the way to `path` (linkInAppFolders), said of `path`.
std::string linkReason(const fs::path& path, const fs::path& link) {
  std::error_code ec;
  if (link == fs::absolute(path, ec).lexically_normal()) return notRegularFileReason(S_IFLNK);
  return link.string() + " is a symbolic link, which the app does not follow";
}
}  // namespace

bool reachedWithoutLink(std::string_view doing, const fs::path& path) {
  const auto link = linkInAppFolders(path);
  if (!link) return true;
  sayFileProblem(doing, path, linkReason(path, *link));
  return false;
}

namespace {
// Folders and files the app made in its temporary folder, which its end removes (and nothing else
// there). Never destroyed: exit-time writers add to it.
struct MadeInTmp {
  std::mutex mutex;
  std::set<std::string> paths;  // absolute, normalised
};
MadeInTmp& madeInTmp() {
  static auto* made = new MadeInTmp;
  return *made;
}
void noteMade(const fs::path& absolute) {
  if (!isInside(absolute, AppFolders::tmp())) return;
  MadeInTmp& m = madeInTmp();
  std::lock_guard lock(m.mutex);
  m.paths.insert(absolute.string());
}

// Why `dir` is not a folder the app can write into, or none when it is one (made when missing).
// Empty: refused without a word of its own, already said (a home that went with its folder).
std::optional<std::string> makeFolder(const fs::path& dir) {
  if (dir.empty()) return std::string("no folder named");
  std::error_code ec;
  const fs::path target = fs::absolute(dir, ec).lexically_normal();
  if (ec) return ec.message();
  // A link on the way would take the write out of the app's folders, wherever it points.
  if (const auto link = linkInAppFolders(target)) {
    errno = ELOOP;  // as an open refusing to follow it answers, for a caller's own words
    return linkReason(target, *link);
  }
  struct stat st {};
  // The usual case, before every write: the folder is there, and nothing is made.
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  // The home or shared folder the target lies in: nothing above it is made here, so a home whose
  // folder goes while this runs is not brought back (its own mkdir then fails). One that is missing
  // with the folder that should hold it went: a write then fails rather than bring it back (HomeFiles.h).
  const std::optional<fs::path> appRoot = appRootOf(target);
  if (appRoot && !fs::exists(*appRoot, ec) && !fs::exists(appRoot->parent_path(), ec)) {
    reportRootGone(*appRoot, false);
    return std::string();
  }
  // Missing folders are made one by one, owner-only, never with the umask's wider modes.
  fs::path at;
  for (const auto& part : target) {
    at /= part;
    if (part.empty() || part == at.root_path()) continue;
    if (appRoot && isInside(*appRoot, at)) continue;
    if (::mkdir(at.c_str(), kDirMode) == 0) {
      noteMade(at);
      // The start made the home and shared folder: one made here went while the app ran.
      if (appRoot && at == *appRoot) reportRootGone(at, true);
    } else if (errno != EEXIST) {
      const int error = errno;
      // A folder on the way that is a file is named by the reason itself.
      if (at == target || error == ENOTDIR) return fileErrorReason(at, error);
      return at.string() + ": " + fileErrorReason(at, error);
    }
    // A link put in a folder's place while this runs (after the look above) is not made through.
    struct stat now {};
    if (appRoot && ::lstat(at.c_str(), &now) == 0 && S_ISLNK(now.st_mode) && isInside(at, *appRoot)) {
      errno = ELOOP;
      return linkReason(target, at);
    }
  }
  if (::stat(target.c_str(), &st) != 0) return fileErrorReason(target, errno);
  if (!S_ISDIR(st.st_mode)) return "it is not a folder (" + std::string(std::strerror(ENOTDIR)) + ")";
  return std::nullopt;
}

// Says why a folder could not be used, unless that was said already.
bool folderReady(const fs::path& dir) {
  const auto problem = makeFolder(dir);
  if (!problem) {
    fileWorked(dir);
    return true;
  }
  if (!problem->empty()) sayFileProblem("cannot use the folder", dir, *problem);
  return false;
}

}  // namespace

bool ensureDirectory(const fs::path& dir, FileProtection) {
  // An existing folder keeps the modes it has: the app changes no folder it did not make (a home
  // the user chose may hold their own Documents). What it makes is owner-only.
  return folderReady(dir);
}

namespace {
// A file of ours that an earlier version left readable by others is narrowed, on its first open.
void narrowIfOurs(int fd, const struct stat& st, const fs::path& path) {
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && isUnderAppFolders(path)) {
    ::fchmod(fd, st.st_mode & 0700);
  }
}
// Opening never waits (a FIFO in a file's place holds an ordinary open until someone opens its
// other end), and a file of ours (in the home or shared folder, which the app replaces whole) is
// never reached through a link in its place.
int noWaitFlags(const fs::path& path) {
  return O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (isUnderAppFolders(path) ? O_NOFOLLOW : 0);
}
}  // namespace

int openOwnerOnly(const fs::path& path, int flags) {
  // The file itself is refused by the open below (O_NOFOLLOW), its folder here.
  if (const auto link = linkInAppFolders(path.parent_path())) {
    sayFileProblem("cannot open", path, linkReason(path, *link));
    errno = ELOOP;
    return -1;
  }
  const int fd = ::open(path.c_str(), flags | O_CREAT | noWaitFlags(path), kFileMode);
  if (fd < 0) {
    const int error = errno;
    sayFileProblem("cannot open", path, fileErrorReason(path, error));
    errno = error;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    sayFileProblem("cannot open", path, st.st_mode != 0 ? notRegularFileReason(st.st_mode) : std::strerror(errno));
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // A regular file never waits anyway; the descriptor is handed on as an ordinary one.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  narrowIfOurs(fd, st, path);
  fileWorked(path);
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
  if (linkInAppFolders(dir)) return 0;  // not the app's folder: nothing there is its to remove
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

namespace {
// Says why a write of `path` failed (the system's reason for `error` at `at`), keeping errno.
bool writeFailed(const fs::path& path, int error, const fs::path& at) {
  const std::string reason = fileErrorReason(at, error);
  sayFileProblem("cannot write", path, at == path || error == ENOTDIR ? reason : at.string() + ": " + reason);
  errno = error;
  return false;
}
// The folder a write goes into, made when missing; says why not.
bool folderForWrite(const fs::path& path, const fs::path& dir) {
  const auto problem = makeFolder(dir);
  if (!problem) return true;
  if (!problem->empty()) sayFileProblem("cannot write", path, "its folder " + dir.string() + ": " + *problem);
  return false;
}
// A write that went through: its path's next problem is said again, and one in the temporary
// folder is the app's to remove at its end.
void written(const fs::path& path) {
  fileWorked(path);
  std::error_code ec;
  noteMade(fs::absolute(path, ec).lexically_normal());
}
}  // namespace

bool writeFileAtomically(const fs::path& path, std::span<const uint8_t> data, FileProtection, Durability durability) {
  const bool durable = durability == Durability::Durable;
  if (path.empty() || !path.has_filename()) return false;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!folderForWrite(path, dir)) return false;
  // A file in the way that the process may not write is someone else's: it is not renamed over.
  if (!mayReplaceFile(path)) return false;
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
    fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    named = true;
  }
  if (fd < 0) return writeFailed(path, errno, dir);
  // Held until the rename: the sweep never takes a file whose writer is still at work.
  ::flock(fd, LOCK_EX);
  int error = 0;
  fs::path at = path;
  auto step = [&](bool ok) {
    if (!ok && error == 0) error = errno != 0 ? errno : EIO;
    return ok;
  };
  bool ok = step(::fchmod(fd, kFileMode) == 0);  // the umask must not change the mode
  ok = ok && step(writeAll(fd, data)) && (!durable || step(flushToDisk(fd)));
  if (ok && !named) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    bool linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmpPath.c_str(), AT_SYMLINK_FOLLOW) == 0;
    for (int tries = 0; !linked && errno == EEXIST && tries < 8; ++tries) {
      tmpPath = temporaryName();
      linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmpPath.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    if (!linked) at = dir;
    ok = step(linked);
    named = ok;
  }
  if (ok) ok = step(::rename(tmpPath.c_str(), path.c_str()) == 0);
  if (!ok && named) ::unlink(tmpPath.c_str());
  ok = step(::close(fd) == 0) && ok;
  if (!ok) return writeFailed(path, error, at);
  if (durable) flushFolder(dir);  // the rename itself
  written(path);
  return true;
}

bool createFileAtomically(const fs::path& path, std::span<const uint8_t> data, FileProtection protection,
                          Durability durability) {
  const bool durable = durability == Durability::Durable;
  if (path.empty() || !path.has_filename()) return false;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!folderForWrite(path, dir)) return false;
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    // A file system without unnamed files: a named temporary linked into place, then dropped.
    static std::atomic<uint64_t> counter{0};
    const fs::path tmp =
        dir / ("." + path.filename().string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    if (!writeFileAtomically(tmp, data, protection, durability)) return false;
    const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
    const int error = errno;
    ::unlink(tmp.c_str());
    if (!linked) {
      if (error == EEXIST) return false;  // someone's file is there: the answer, not a problem
      return writeFailed(path, error, path);
    }
    written(path);
    return true;
  }
  int error = 0;
  auto step = [&](bool ok) {
    if (!ok && error == 0) error = errno != 0 ? errno : EIO;
    return ok;
  };
  bool ok = step(::fchmod(fd, kFileMode) == 0) && step(writeAll(fd, data)) && (!durable || step(flushToDisk(fd)));
  // link() refuses an existing name: of two processes creating the file at once, one wins.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ok = ok && step(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0);
  ok = step(::close(fd) == 0) && ok;
  if (!ok) {
    if (error == EEXIST) return false;  // someone's file is there: the answer, not a problem
    return writeFailed(path, error, path);
  }
  if (durable) flushFolder(dir);
  written(path);
  return true;
}

bool writeFileAtomically(const fs::path& path, std::string_view data, FileProtection protection,
                         Durability durability) {
  return writeFileAtomically(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                             protection, durability);
}

void removeTmpFilesMade() {
  std::set<std::string> made;
  {
    MadeInTmp& m = madeInTmp();
    std::lock_guard lock(m.mutex);
    made.swap(m.paths);
  }
  std::error_code ec;
  const fs::path tmp = fs::absolute(AppFolders::tmp(), ec).lexically_normal();
  std::vector<fs::path> inTmp;
  for (const auto& p : made) {
    if (isInside(p, tmp)) inTmp.emplace_back(fs::path(p).lexically_relative(tmp));
  }
  if (inTmp.empty()) return;
  // The folder itself is never reached through a link: one in its place points at someone else's.
  const int root = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    const int error = errno;
    struct stat st {};
    if (error == ENOENT) return;
    std::string reason = fileErrorReason(tmp, error);
    if (::lstat(tmp.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) reason = notRegularFileReason(st.st_mode);
    else if (error == ENOTDIR && ::lstat(tmp.c_str(), &st) == 0) reason = "it is not a folder";
    sayFileProblem("not emptying the temporary folder", tmp, reason);
    return;
  }
  // Deepest first, so a folder the app made is empty of what it made before its turn comes.
  std::sort(inTmp.begin(), inTmp.end(), [](const fs::path& a, const fs::path& b) {
    const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    return depth(a) != depth(b) ? depth(a) > depth(b) : a < b;
  });
  for (const fs::path& relative : inTmp) {
    // Each folder on the way is entered without following a link.
    int at = ::dup(root);
    for (auto it = relative.begin(); at >= 0 && std::next(it) != relative.end(); ++it) {
      const int next = ::openat(at, it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    if (at < 0) continue;
    const std::string leaf = relative.filename().string();
    struct stat st {};
    if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A file the app wrote, or a folder it made once empty: someone's file in it keeps it.
      if (S_ISREG(st.st_mode)) ::unlinkat(at, leaf.c_str(), 0);
      else if (S_ISDIR(st.st_mode)) ::unlinkat(at, leaf.c_str(), AT_REMOVEDIR);
    }
    ::close(at);
  }
  ::close(root);
}

FileRead readWholeFile(const fs::path& path, size_t maxBytes) {
  FileRead out;
  auto failed = [&](std::string problem) {
    sayFileProblem("cannot read", path, problem);
    out.problem = std::move(problem);
    return std::move(out);
  };
  if (const auto link = linkInAppFolders(path.parent_path())) return failed(linkReason(path, *link));
  const int fd = ::open(path.c_str(), O_RDONLY | noWaitFlags(path));
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      out.missing = true;
      return out;
    }
    return failed(fileErrorReason(path, error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failed(notRegularFileReason(st.st_mode));
  const auto tooLarge = [&] { return failed("it is larger than " + std::to_string(maxBytes) + " bytes"); };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  narrowIfOurs(fd, st, path);
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(std::strerror(errno));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();
    bytes.insert(bytes.end(), buf, buf + n);
  }
  fileWorked(path);
  out.bytes = std::move(bytes);
  return out;
}

std::optional<std::vector<uint8_t>> readFile(const fs::path& path, size_t maxBytes) {
  return readWholeFile(path, maxBytes).bytes;
}

}  // namespace platform
