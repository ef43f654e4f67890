#include "platform/fs/OwnFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/FileProblems.h"

namespace platform {

bool mayReplaceFile(const std::filesystem::path& path, std::string_view doing) {
  // The effective ids, as the rename or unlink that follows would use them. Only a refusal of the
  // permission itself stops here: a missing file is fine, and the operation says any other problem.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 || errno != EACCES) return true;
  sayFileProblem(doing, path, fileErrorReason(path, EACCES));
  errno = EACCES;
  return false;
}

bool removeOwnFile(const std::filesystem::path& path, std::string_view doing) {
  if (!mayReplaceFile(path, doing)) return false;
  if (::unlink(path.c_str()) == 0) {
    fileWorked(path);
    return true;
  }
  const int error = errno;
  if (error != ENOENT) sayFileProblem(doing, path, fileErrorReason(path, error));
  errno = error;
  return false;
}

}  // namespace platform
