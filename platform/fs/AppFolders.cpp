#include "platform/fs/AppFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

namespace platform {
namespace {

std::mutex gOverrideMutex;
std::optional<fs::path> gHomeOverride;
std::optional<fs::path> gSharedOverride;

fs::path xdgDataHome() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share";
  return fs::temp_directory_path();
}

fs::path fromEnv(const char* name, const char* fallbackLeaf) {
  if (const char* v = std::getenv(name); v && *v) return fs::path(v);
  return xdgDataHome() / "kuile" / fallbackLeaf;
}

mode_t dirMode(FileProtection p) { return p == FileProtection::OwnerOnly ? 0700 : 0755; }
mode_t fileMode(FileProtection p) { return p == FileProtection::OwnerOnly ? 0600 : 0644; }

}  // namespace

fs::path AppFolders::home() {
  std::lock_guard lock(gOverrideMutex);
  return gHomeOverride ? *gHomeOverride : fromEnv("KUILE_HOME", "home");
}
fs::path AppFolders::documents() { return home() / "Documents"; }
fs::path AppFolders::library() { return home() / "Library"; }
fs::path AppFolders::caches() { return home() / "Library" / "Caches"; }
fs::path AppFolders::tmp() { return home() / "tmp"; }
fs::path AppFolders::shared() {
  std::lock_guard lock(gOverrideMutex);
  return gSharedOverride ? *gSharedOverride : fromEnv("KUILE_SHARED", "shared");
}

void AppFolders::setHomeForTesting(std::optional<fs::path> h) {
  std::lock_guard lock(gOverrideMutex);
  gHomeOverride = std::move(h);
}
void AppFolders::setSharedForTesting(std::optional<fs::path> s) {
  std::lock_guard lock(gOverrideMutex);
  gSharedOverride = std::move(s);
}

bool ensureDirectory(const fs::path& dir, FileProtection protection) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  if (protection == FileProtection::OwnerOnly) {
    if (::chmod(dir.c_str(), dirMode(protection)) != 0) return false;
  }
  return true;
}

bool writeFileAtomically(const fs::path& path, std::span<const uint8_t> data,
                         FileProtection protection) {
  if (path.empty() || !path.has_filename()) return false;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!ensureDirectory(dir, protection)) return false;

  static std::atomic<uint64_t> counter{0};
  const fs::path tmpPath = dir / ("." + path.filename().string() + ".tmp." +
                                  std::to_string(::getpid()) + "." + std::to_string(counter++));
  const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode(protection));
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, fileMode(protection)) == 0;  // umask must not widen or narrow the mode
  size_t off = 0;
  while (ok && off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      off += static_cast<size_t>(n);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmpPath.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmpPath.c_str());
    return false;
  }
  // Make the rename itself durable.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool writeFileAtomically(const fs::path& path, std::string_view data, FileProtection protection) {
  return writeFileAtomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      protection);
}

std::optional<std::vector<uint8_t>> readFile(const fs::path& path, size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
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
