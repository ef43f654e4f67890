#pragma once
// The app's sandbox folders and the machine-wide shared folder, plus safe file writes.
//
// Home: $KUILE_HOME, else $XDG_DATA_HOME/kuile/home (XDG default ~/.local/share; with no HOME either,
// the temporary folder).
// Shared: $KUILE_SHARED, else $XDG_DATA_HOME/kuile/shared. It stands in for state the phone keeps
// outside an app's sandbox (pasteboards, keychain), so it survives a wiped home.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

// Everything the app makes under the home and the shared folder is owner-only (0600 files, 0700
// folders): the app's files hold account names, caches and keys. Both values make files and folders
// that way, and neither changes a folder that is already there: the app cannot tell a folder an
// earlier version made from one the user made (a home they chose may hold their own Documents). The
// value says what the caller's file holds.
enum class FileProtection {
  Default,
  OwnerOnly,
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

// Where the home and the shared folder go when KUILE_HOME and KUILE_SHARED are unset: `kuile` in
// $XDG_DATA_HOME, else in ~/.local/share, else in the temporary folder ($TMPDIR, else /tmp). A
// variable that holds a relative path is ignored, as the XDG rule has it for its own.
struct AppDataFolder {
  fs::path folder;
  std::string variable;  // the environment variable it comes from; empty for /tmp
  // Why the temporary folder cannot hold it, when it is the one chosen (the system's words).
  std::optional<std::string> problem;
  // The variables passed over for holding a relative path, as NAME="value", in the order looked at.
  std::vector<std::string> ignored;
};
AppDataFolder appDataFolder();

// True when `path` lies inside the home or the shared folder (compared as written, no links
// followed; the two folders themselves are not inside).
bool isUnderAppFolders(const fs::path& path);

// The first folder strictly below the home or shared folder (current or earlier) on the way to the
// folder `path`, `path` itself included, that is a symbolic link; none when there is none or `path`
// lies outside them. The app follows no link inside its own folders: one there points at what is
// not the app's. The two folders themselves, and what is above them, may be links (a home named
// through one). An open (O_PATH) a folder on the way; a file's own name is the caller's to open
// with O_NOFOLLOW.
std::optional<fs::path> linkInAppFolders(const fs::path& path);
// True when `path` is reached through no such link; else says so once, as "<doing> <path>: <link>
// is a symbolic link, which the app does not follow" (platform/fs/FileProblems.h).
bool reachedWithoutLink(std::string_view doing, const fs::path& path);

// Creates `dir` and missing parents (0700); an existing folder is left as it is. A failure is said
// with the folder and the system's reason (platform/fs/FileProblems.h).
[[nodiscard]] bool ensureDirectory(const fs::path& dir, FileProtection protection = FileProtection::Default);

// Whether a write waits for the disk. Durable flushes the file before it replaces the old one and
// then the folder, so the new content survives a power cut (two flushes, milliseconds each on
// flash). Cached leaves the writing back to the kernel: a killed process still leaves the old or
// the new content, but a power cut may leave the old one, or on some file systems an empty file;
// for logs, stamps and caches, and for files a store commit covers (platform/fs/StoreWrites).
enum class Durability {
  Durable,
  Cached,
};

// Writes to an unnamed temporary file in the folder of `path`, then links it under a temporary
// name and renames it over `path`, so a reader (or a process killed mid-write) sees the old or the
// new content, never a mix, and a killed writer leaves no copy behind. The first write into a
// folder in a process also removes temporaries that dead writers left there. A failure is said
// with the path and the system's reason (platform/fs/FileProblems.h).
[[nodiscard]] bool writeFileAtomically(const fs::path& path, std::span<const uint8_t> data,
                                       FileProtection protection = FileProtection::Default,
                                       Durability durability = Durability::Durable);
[[nodiscard]] bool writeFileAtomically(const fs::path& path, std::string_view data,
                                       FileProtection protection = FileProtection::Default,
                                       Durability durability = Durability::Durable);

// Flushes a file's or folder's content to the disk (fsync), counted. Every flush of the store
// layer goes through here, so a program can tell how many a piece of work cost.
bool flushToDisk(int fd);
// The flushes made so far by this process.
uint64_t diskFlushCount();

// Creates `path` whole with `data` unless it exists (then false, the file untouched): the content
// is written to an unnamed file and linked into place, so no reader sees it half written and a
// writer killed on the way leaves nothing behind.
[[nodiscard]] bool createFileAtomically(const fs::path& path, std::span<const uint8_t> data,
                                        FileProtection protection = FileProtection::Default,
                                        Durability durability = Durability::Durable);

// Removes the temporaries `.<name>.tmp.<pid>.<n>` in `dir` whose writer process is gone and whose
// lock nobody holds; returns how many.
size_t removeStaleTemporaries(const fs::path& dir);

// What a read of a whole file found.
struct FileRead {
  std::optional<std::vector<uint8_t>> bytes;  // the file's bytes, when it was read
  bool missing = false;                       // nothing there by that name
  std::string problem;                        // else why it was not read, in the system's words
};

// The one way the app reads a file whole. The open never waits (a FIFO in the file's place is
// refused at once, not waited on), only a regular file is read, at most `maxBytes` of it, and a file
// in the home or shared folder is never reached through a link in its place. Every failure but a
// missing file is said with the path and the reason (platform/fs/FileProblems.h). A file under the
// home or shared folder with modes wider than owner-only is narrowed.
FileRead readWholeFile(const fs::path& path, size_t maxBytes = 256u * 1024 * 1024);
// The bytes alone: nullopt when the file is missing or was not read (which is said).
std::optional<std::vector<uint8_t>> readFile(const fs::path& path, size_t maxBytes = 256u * 1024 * 1024);

// Removes what the app made in its temporary folder (home/tmp) in this process: the files it wrote
// there, and the folders it made once they are empty; nothing else there is the app's. The folder
// and each one on the way are entered without following a link.
void removeTmpFilesMade();

}  // namespace platform
