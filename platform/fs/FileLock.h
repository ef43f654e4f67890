#pragma once
// An exclusive lock across threads and processes, held for one read-modify-write of files that
// several apps share. It locks a lock file beside them (flock), made owner-only with any missing
// folder above it; the lock file is never removed, so every holder locks the same one.

#include <filesystem>

namespace platform {

class FileLock {
 public:
  // Blocks until the lock is held, or until opening or locking `path` fails (held() false).
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();  // releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
