#pragma once
// Files the app may replace or remove. A file in one of its folders that the process may not write
// (another user's, or one made read-only) is not the app's, even where the folder lets the app
// rename over it or unlink it: it stays as it is, and the write or removal fails, said with its path
// and the system's reason. Every replacement and removal of a file of ours asks here first.

#include <filesystem>
#include <string_view>

namespace platform {

// Whether the file at `path` may be replaced or removed: it is missing, or this process may write
// it (the kernel's answer, which holds for root in a user namespace too; a link there is judged
// itself, not followed). When not, "<doing> <path>: Permission denied" is said once
// (platform/fs/FileProblems.h) and errno is EACCES. Any other problem is left to the operation that
// follows, which says its own.
[[nodiscard]] bool mayReplaceFile(const std::filesystem::path& path, std::string_view doing = "cannot write");

// Removes the file at `path` unless mayReplaceFile refuses it. True when it was removed; false when
// it was missing (errno ENOENT, nothing said) or was not removed (said with the path and the
// system's reason, errno kept).
bool removeOwnFile(const std::filesystem::path& path, std::string_view doing = "cannot remove");

}  // namespace platform
