#pragma once
// The app's own files beside AppFolders: files made owner-only at creation, the start that makes
// the home and shared folder, and the process-wide writers a home waits for before it goes.
//
// A missing home or shared folder is made by a write only inside a folder that exists:
// ensureDirectory (and so every write) refuses to bring back a home that went with the folder that
// held it (a test's, at the end of the process), so a late writer leaves nothing behind.

#include <filesystem>
#include <functional>
#include <optional>

namespace platform {

// Opens a file of ours, making it owner-only (0600) when it is missing: `flags` are open(2)'s, to
// which O_CREAT and O_CLOEXEC are added. One under the home or shared folder that an earlier
// version left wider is narrowed. The descriptor, or -1.
int openOwnerOnly(const std::filesystem::path& path, int flags);

// A folder that could not be made: the home or shared folder it was for (as named), the first path
// on its way that failed (absolute), whether that is the folder itself, and the system's error.
struct FolderError {
  std::filesystem::path root;
  std::filesystem::path path;
  bool atRoot = false;
  int error = 0;
};
// Makes the home and the shared folder with every missing parent (0700): a program's start does
// this, later writes then find them. None when both are there.
[[nodiscard]] std::optional<FolderError> createAppFolders();

// Process-wide queues that write into the home on their own time register how to wait for what
// they have pending; finishHomeWrites() waits for every one of them, twice over, since one can hand
// work to another (a test does, before it removes its home, and so does the app's end). A wait must
// not take the caller's queue.
void addHomeWriter(std::function<void()> finish);
void finishHomeWrites();

}  // namespace platform
