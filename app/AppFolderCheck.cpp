#include "app/AppFolderCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/fs/AppFolders.h"
#include "platform/fs/HomeFiles.h"

namespace fs = std::filesystem;

namespace {

// A file made and removed again: the permission bits alone do not tell (root writes anywhere, a
// file system may be read-only).
std::optional<std::string> probe(const char* what, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::string(what) + " " + folder.string() + " is not a folder";
  std::string name = (folder / ".kuile-probe-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::string(what) + " " + folder.string() + " is not writable: " + std::strerror(errno);
  ::close(fd);
  ::unlink(name.c_str());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> prepareAppFolders() {
  ::umask(077);
  const fs::path home = platform::AppFolders::home();
  const fs::path shared = platform::AppFolders::shared();
  if (!platform::createAppFolders()) {
    if (auto problem = probe("the home folder", home)) return problem;
    if (auto problem = probe("the shared folder", shared)) return problem;
    return "the home folder " + home.string() + " or the shared folder " + shared.string() + " cannot be made";
  }
  if (auto problem = probe("the home folder", home)) return problem;
  return probe("the shared folder", shared);
}
