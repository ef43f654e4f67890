#pragma once
// Telling a file left alone from one written again with the same bytes: a write replaces the file
// (a new inode, made while the old one still exists) and a rename stamps its change time, so a file
// whose inode and change time are as before was not written.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace kuile::test {

struct FileStamp {
  ino_t inode = 0;
  long long changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

inline std::optional<FileStamp> fileStamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_ino, static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
}

struct FileSnapshot {
  FileStamp stamp;
  std::string bytes;
};

// Every regular file under `root`, by its path relative to `root`.
inline std::map<std::string, FileSnapshot> snapshotFiles(const std::filesystem::path& root) {
  std::map<std::string, FileSnapshot> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    auto stamp = fileStamp(it->path());
    if (!in || !stamp) continue;
    out[it->path().lexically_relative(root).string()] = {*stamp, std::string(std::istreambuf_iterator<char>(in), {})};
  }
  return out;
}

}  // namespace kuile::test
