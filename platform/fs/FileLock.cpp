#include "platform/fs/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/AppFolders.h"

namespace platform {

FileLock::FileLock(const fs::path& path) {
  if (!ensureDirectory(path.parent_path(), FileProtection::OwnerOnly)) return;
  // flock belongs to the open file, so each holder opens the file itself: two holders in one
  // process then exclude each other as two processes do.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

SharedFileUpdate updateSharedFile(const fs::path& file, const fs::path& lockPath, size_t maxBytes,
                                  const SharedFileChange& change, FileProtection protection, Durability durability) {
  // Apps write these files at every start with what they already hold: settle that without a lock.
  {
    const auto current = readFile(file, maxBytes);
    const auto next = change(current);
    if (next && current == next) return SharedFileUpdate::Unchanged;
  }
  FileLock lock(lockPath);
  if (!lock.held()) return SharedFileUpdate::Failed;
  const auto current = readFile(file, maxBytes);
  const auto next = change(current);
  if (!next) return SharedFileUpdate::Refused;
  if (current == next) return SharedFileUpdate::Unchanged;
  return writeFileAtomically(file, *next, protection, durability) ? SharedFileUpdate::Written
                                                                  : SharedFileUpdate::Failed;
}

}  // namespace platform
