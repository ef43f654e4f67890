#include "app/AppFolderCheck.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/AppFolders.h"
#include "platform/fs/HomeFiles.h"
#include "platform/settings/Settings.h"

namespace fs = std::filesystem;

namespace {

// The kernel's own file systems: their folders exist, but no program makes files in them, and the
// error a write gets there ("No such file or directory" in /proc) names nothing a person can fix.
const char* kernelFileSystemOf(const fs::path& folder) {
  struct statfs st {};
  if (::statfs(folder.c_str(), &st) != 0) return nullptr;
  switch (static_cast<unsigned long>(st.f_type)) {
    case PROC_SUPER_MAGIC: return "proc";
    case SYSFS_MAGIC: return "sysfs";
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC: return "cgroup";
    case DEVPTS_SUPER_MAGIC: return "devpts";
    case DEBUGFS_MAGIC: return "debugfs";
    case TRACEFS_MAGIC: return "tracefs";
    case SECURITYFS_MAGIC: return "securityfs";
    case BPF_FS_MAGIC: return "bpf";
    default: return nullptr;
  }
}

// Why no file can be made in `folder`, or none: a file is made and removed again, since the
// permission bits alone do not tell (root writes anywhere, a file system may be read-only).
std::optional<std::string> notWritable(const fs::path& folder) {
  if (const char* kernel = kernelFileSystemOf(folder)) {
    return std::string("it is in the kernel's ") + kernel + " file system, where no files can be made";
  }
  std::string name = (folder / ".kuile-probe-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(name.c_str());
  return std::nullopt;
}

std::optional<std::string> probe(const char* what, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::string(what) + " " + folder.string() + " is not a folder";
  if (auto why = notWritable(folder)) return std::string(what) + " " + folder.string() + " is not writable: " + *why;
  return std::nullopt;
}

// The app's folders inside the home are made as they are needed; one that is there but is no
// folder (a file named Library), or one the app cannot write into, would fail every store under it
// later, each in its own words, or none: a sign-in would seem to succeed and keep nothing.
std::optional<std::string> sandboxFoldersProblem(const fs::path& home) {
  for (const fs::path& folder : {platform::AppFolders::documents(), platform::AppFolders::library(),
                                 platform::AppFolders::caches(), platform::AppFolders::tmp()}) {
    std::error_code ec;
    const std::string named = "the home folder " + home.string() + " has " + folder.lexically_relative(home).string();
    // Checked one by one from the top, so a link is met before a folder is looked at through it.
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
      return named + ", which is a symbolic link; the app does not follow one inside its home";
    }
    const auto status = fs::status(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return named + ", which cannot be reached: " + ec.message();
    if (!fs::exists(status)) continue;
    if (!fs::is_directory(status)) return named + ", which is not a folder";
    if (auto why = notWritable(folder)) return named + ", which is not writable: " + *why;
  }
  return std::nullopt;
}

// The system's reason a folder could not be made, said of the path where it failed.
std::string cause(const platform::FolderError& error) {
  // mkdir in /proc answers "No such file or directory", which names nothing a person can fix.
  const fs::path parent = error.path.parent_path();
  if (const char* kernel = kernelFileSystemOf(parent)) {
    return parent.string() + " is in the kernel's " + kernel + " file system, where no folders can be made";
  }
  if (error.error == ENOTDIR) return error.path.string() + " is not a folder";
  if (error.atRoot) return std::strerror(error.error);
  return error.path.string() + ": " + std::strerror(error.error);
}

}  // namespace

std::optional<std::string> prepareAppFolders(std::vector<std::string>& notes) {
  ::umask(077);
  // With neither KUILE_HOME and KUILE_SHARED, XDG_DATA_HOME nor HOME, the state goes to the
  // temporary folder, which must then be one.
  if (!platform::setting("KUILE_HOME") || !platform::setting("KUILE_SHARED")) {
    const platform::AppDataFolder data = platform::appDataFolder();
    if (!data.ignored.empty()) {
      std::string names;
      for (size_t i = 0; i < data.ignored.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == data.ignored.size() ? " and " : ", ") + data.ignored[i];
      }
      const bool one = data.ignored.size() == 1;
      notes.push_back(names +
                      (one ? " is a relative path, so it is ignored" : " are relative paths, so they are ignored") +
                      "; the app's state is kept in " + data.folder.string() +
                      (data.variable.empty() ? "" : " (from " + data.variable + ")"));
    }
    if (data.problem) {
      const fs::path temporary = data.folder.parent_path();
      return "the temporary folder " + temporary.string() + (data.variable.empty() ? "" : " (" + data.variable + ")") +
             " cannot hold the app's state: " + *data.problem +
             "; with XDG_DATA_HOME and HOME unset the state goes there: name its folders in KUILE_HOME and "
             "KUILE_SHARED, or set HOME";
    }
  }
  const fs::path home = platform::AppFolders::home();
  const fs::path shared = platform::AppFolders::shared();
  if (const auto error = platform::createAppFolders()) {
    const std::string what = error->root == home ? "the home folder " : "the shared folder ";
    if (error->atRoot && error->error == ENOTDIR) return what + error->root.string() + " is not a folder";
    return what + error->root.string() + " cannot be made: " + cause(*error);
  }
  if (auto problem = probe("the home folder", home)) return problem;
  if (auto problem = sandboxFoldersProblem(home)) return problem;
  return probe("the shared folder", shared);
}
