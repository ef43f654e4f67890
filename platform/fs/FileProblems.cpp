#include "platform/fs/FileProblems.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/log/SystemLog.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

struct Said {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> said;  // (path, "<doing>: <reason>")
  std::atomic<bool> any{false};
};
Said& said() {
  static auto* s = new Said;  // exit-time writers say problems too: never destroyed
  return *s;
}
// Enough for every file the app keeps; past it the record starts again rather than grow.
constexpr size_t kMaxSaid = 4096;

// A plain buffer: no thread_local of ours frees memory at a thread's end (platform/sync/KeptPool.h).
thread_local char tLast[1024];

}  // namespace

std::string notRegularFileReason(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "it is a folder, not a file";
    case S_IFIFO: return "it is a FIFO, not a regular file";
    case S_IFSOCK: return "it is a socket, not a regular file";
    case S_IFCHR: return "it is a character device, not a regular file";
    case S_IFBLK: return "it is a block device, not a regular file";
    case S_IFLNK: return "it is a symbolic link, which the app does not follow";
    default: return "it is not a regular file";
  }
}

std::string fileErrorReason(const fs::path& path, int error) {
  struct stat st {};
  if (error == ENOTDIR) {
    // The path on the way that is there but is no folder.
    fs::path at;
    for (const auto& part : path.parent_path()) {
      at /= part;
      if (::stat(at.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return at.string() + " is not a folder (" + std::strerror(ENOTDIR) + ")";
      }
    }
  }
  // A link where the app refused to follow one, or a FIFO that has no reader for a write: the
  // system's words ("Too many levels of symbolic links", "No such device or address") name neither.
  if ((error == ELOOP || error == ENXIO || error == EISDIR) && ::lstat(path.c_str(), &st) == 0 &&
      !S_ISREG(st.st_mode)) {
    return notRegularFileReason(st.st_mode);
  }
  return std::strerror(error);
}

void sayFileProblem(std::string_view doing, const fs::path& path, std::string_view reason) {
  std::string line = std::string(doing) + " " + path.string() + ": " + std::string(reason);
  const size_t n = std::min(line.size(), sizeof tLast - 1);
  std::memcpy(tLast, line.data(), n);
  tLast[n] = '\0';
  Said& s = said();
  {
    std::lock_guard lock(s.mutex);
    if (s.said.size() >= kMaxSaid) s.said.clear();
    if (!s.said.emplace(path.string(), std::string(doing) + ": " + std::string(reason)).second) return;
    s.any.store(true, std::memory_order_relaxed);
  }
  systemLog(line);
}

void fileWorked(const fs::path& path) {
  Said& s = said();
  if (!s.any.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(s.mutex);
  const std::string key = path.string();
  for (auto it = s.said.lower_bound({key, std::string()}); it != s.said.end() && it->first == key;) {
    it = s.said.erase(it);
  }
  if (s.said.empty()) s.any.store(false, std::memory_order_relaxed);
}

bool regularFileThere(std::string_view doing, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error != ENOENT) sayFileProblem(doing, path, fileErrorReason(path, error));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    sayFileProblem(doing, path, notRegularFileReason(st.st_mode));
    return false;
  }
  return true;
}

std::string lastFileProblem() { return tLast; }

}  // namespace platform
