#pragma once
// The app's sandbox folders and the machine-wide shared folder, plus safe file writes.
//
// Home: $KUILE_HOME, else $XDG_DATA_HOME/kuile/home (XDG default ~/.local/share).
// Shared: $KUILE_SHARED, else $XDG_DATA_HOME/kuile/shared. It stands in for state the phone keeps
// outside an app's sandbox (pasteboards, keychain), so it survives a wiped home.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

enum class FileProtection {
  Default,    // 0644 files, 0755 folders
  OwnerOnly,  // 0600 files, 0700 folders: anything holding keys or tickets
};

class AppFolders {
 public:
  static fs::path home();
  static fs::path documents();  // home/Documents
  static fs::path library();    // home/Library
  static fs::path caches();     // home/Library/Caches
  static fs::path tmp();        // home/tmp
  static fs::path shared();     // machine-wide, outside the home

  // Tests point the folders elsewhere without touching the environment; nullopt restores it.
  static void setHomeForTesting(std::optional<fs::path> home);
  static void setSharedForTesting(std::optional<fs::path> shared);
};

// Creates `dir` and missing parents. OwnerOnly also tightens an existing folder to 0700.
bool ensureDirectory(const fs::path& dir, FileProtection protection = FileProtection::Default);

// Writes to a temporary file beside `path`, flushes it to disk, then renames it over `path`, so a
// reader (or a process killed mid-write) sees the old or the new content, never a mix.
bool writeFileAtomically(const fs::path& path, std::span<const uint8_t> data,
                         FileProtection protection = FileProtection::Default);
bool writeFileAtomically(const fs::path& path, std::string_view data,
                         FileProtection protection = FileProtection::Default);

// nullopt when the file is missing or unreadable; refuses files larger than `maxBytes`.
std::optional<std::vector<uint8_t>> readFile(const fs::path& path,
                                             size_t maxBytes = 256u * 1024 * 1024);

}  // namespace platform
