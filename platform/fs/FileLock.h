#pragma once
// An exclusive lock across threads and processes, held for one read-modify-write of files that
// several apps share. It locks a lock file beside them (flock), made owner-only with any missing
// folder above it; the lock file is never removed, so every holder locks the same one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/fs/AppFolders.h"

namespace platform {

class FileLock {
 public:
  // Blocks until the lock is held, or until opening or locking `path` fails (held() false).
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();  // releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // The open lock file (-1 when not held): its holder may keep a few bytes of state in it.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// How one read-modify-write of a shared file ended.
enum class SharedFileUpdate {
  Unchanged,  // the file already held the new bytes: nothing was written
  Written,
  Refused,  // the change gave no bytes
  Failed,   // the lock or the write failed
};

// One read-modify-write of `file`, a file several processes share and replace whole. `change` gets
// the file's bytes (nullopt when it is missing, unreadable or over `maxBytes`) and gives its new
// bytes, or nullopt to leave it. Bytes equal to the file's are not written: no new inode, no flush,
// nothing a reader sees. The first look takes no lock (the file is only ever replaced whole, so it
// reads one version or the other); a change is worked out again under the lock `lockPath`, so
// writers in other processes never lose each other's change. `change` may run twice.
using SharedFileChange =
    std::function<std::optional<std::vector<uint8_t>>(const std::optional<std::vector<uint8_t>>& current)>;
SharedFileUpdate updateSharedFile(const std::filesystem::path& file, const std::filesystem::path& lockPath,
                                  size_t maxBytes, const SharedFileChange& change,
                                  FileProtection protection = FileProtection::Default,
                                  Durability durability = Durability::Durable);

}  // namespace platform
