#pragma once
// What a program did at its boundary, as its system calls show it: a program run under strace
// (recorderCommand), and its trace read back (parseSystemCalls) into the paths it opened, made,
// removed, changed the modes of or wrote, and the addresses it connected or sent to. The sweeps of
// tests/app take their lists from here, so that a path or host nobody thought of is tried too.
//
// The reader is strict: a line of a shape it does not know fails the whole reading, naming the
// line, rather than leaving something out unseen.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kuile::test {

// What was done to one path, over the whole run (each call tried counts, whether or not it worked).
struct PathUse {
  bool read = false;     // opened for reading, or watched
  bool write = false;    // opened for writing (or made by an open), truncated
  bool made = false;     // mkdir, mknod, an open that creates, the target of a rename, link or symlink
  bool removed = false;  // unlink, rmdir, the source of a rename
  bool chmodded = false;
  bool folder = false;       // used as a folder: made, opened or removed as one, or a file made inside it
  bool dataWritten = false;  // bytes written to it, or to a file made inside it (a folder)
  bool looked = false;       // only stat, access, readlink and the like
  bool operator==(const PathUse&) const = default;
};

// An address connected or sent to.
struct SocketAddress {
  enum class Family { Inet, Inet6, Unix };
  Family family = Family::Inet;
  std::string host;  // the address as text (Inet, Inet6), or the socket's path (Unix; '@' first when abstract)
  uint16_t port = 0;
  std::string text() const;  // "127.0.0.1:80", "[::1]:53", "unix:/run/x"
  auto operator<=>(const SocketAddress&) const = default;
};

struct SystemCallRecord {
  std::map<std::filesystem::path, PathUse> paths;  // absolute, normalised
  std::set<SocketAddress> addresses;
};

// Reads strace's output (the options of recorderCommand). Relative paths are taken from `cwd`
// unless a call names its folder. The app's transient names `.<name>.tmp.<pid>.<n>` are counted as
// `<name>`, and an unnamed file (O_TMPFILE) as its folder. A string: what could not be read, with
// the line.
std::variant<SystemCallRecord, std::string> parseSystemCalls(std::string_view trace, const std::filesystem::path& cwd);

// The command that runs `argv` under strace, following its children and threads, writing the
// file, socket and write calls to `traceFile`. nullopt when strace is not on PATH.
std::optional<std::vector<std::string>> recorderCommand(const std::filesystem::path& traceFile,
                                                        const std::vector<std::string>& argv);

}  // namespace kuile::test
