#pragma once
// Why a file or folder could not be read, written or made, said on standard error with its path and
// the system's reason. The file layer (readFile, writeFileAtomically, ensureDirectory, FileLock, the
// store commit) says every failure of its own here, so no caller's failure goes unexplained; a
// caller may add its own line, and `lastFileProblem` gives it the words.
//
// One path and reason is said once until the path works again: a pasteboard read at every check of
// it, or a cache entry written at every load, says its problem once, not at every try.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The system's reason an operation on `path` failed with `error` (an errno value), in words a
// person can act on: "Not a directory" names the path on the way that is no folder, a link the app
// refused to follow says so.
std::string fileErrorReason(const std::filesystem::path& path, int error);

// Why a file that opened is not one the app reads or writes: "it is a FIFO, not a regular file".
std::string notRegularFileReason(mode_t mode);

// Says "<doing> <path>: <reason>" ("cannot read /h/Library/x.plist: Permission denied") unless it
// was said already since the path last worked.
void sayFileProblem(std::string_view doing, const std::filesystem::path& path, std::string_view reason);
// The path worked (was read, written or opened): its next problem is said again.
void fileWorked(const std::filesystem::path& path);

// Whether a regular file is at `path`, looked at without following a link. Anything else in its
// place (a folder, a FIFO, a link), or a look the system refused (a folder on the way the app may not
// enter), is said as "<doing> <path>: <reason>"; nothing there is not a problem, and is not said.
bool regularFileThere(std::string_view doing, const std::filesystem::path& path);

// The calling thread's last file problem, said or not, as "<doing> <path>: <reason>"; empty when
// none. For a caller's own line about what the failure cost.
std::string lastFileProblem();

}  // namespace platform
