#include "platform/fs/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/FileProblems.h"

#include "platform/fs/AppFolders.h"

namespace platform {

FileLock::FileLock(const fs::path& path) {
  if (!ensureDirectory(path.parent_path(), FileProtection::OwnerOnly)) return;
  // flock belongs to the open file, so each holder opens the file itself: two holders in one
  // process then exclude each other as two processes do. The lock file is ours alone: a link or
  // anything but a regular file in its place is refused, without waiting on it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    sayFileProblem("cannot lock", path, fileErrorReason(path, errno));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    sayFileProblem("cannot lock", path, st.st_mode != 0 ? notRegularFileReason(st.st_mode) : std::strerror(errno));
    ::close(fd);
    return;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      sayFileProblem("cannot lock", path, std::strerror(errno));
      ::close(fd);
      return;
    }
  }
  fileWorked(path);
  fd_ = fd;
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
  FileRead read = readWholeFile(file, maxBytes);
  // A file that is there and was not read (said already) is not replaced by a change made as if it
  // were empty: what it holds would be lost.
  if (!read.bytes && !read.missing) return SharedFileUpdate::Failed;
  const auto& current = read.bytes;
  const auto next = change(current);
  if (!next) return SharedFileUpdate::Refused;
  if (current == next) return SharedFileUpdate::Unchanged;
  return writeFileAtomically(file, *next, protection, durability) ? SharedFileUpdate::Written
                                                                  : SharedFileUpdate::Failed;
}

}  // namespace platform
