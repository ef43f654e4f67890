#pragma once
// What the harnesses share: a quiet login log, a throw-away app home and shared folder for the
// readers that only take their input from a file, and cutting one input into parts.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "login/core/SorvLog.h"
#include "platform/fs/AppFolders.h"

namespace fuzz {

// No diagnostic log files and no console lines while fuzzing.
inline void quietLoginLog() {
  sorvel::sorvel_innerlog_ctl = 0;
  sorvel::sorvel_login_level = 0;
}

// Points the app's home and shared folder at a fresh folder under $TMPDIR, removed at exit, so a
// harness never reads or writes the real ones.
inline const std::filesystem::path& useTempHome() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kuile-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ::abort();
    std::filesystem::path p(pattern);
    platform::AppFolders::setHomeForTesting(p / "home");
    platform::AppFolders::setSharedForTesting(p / "shared");
    ::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    return p;
  }();
  return root;
}

// Replaces a file's content, without the flush to storage the library's atomic write does: a
// harness writes a file on every run.
inline void putFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) ::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ::abort();
  std::fclose(f);
}

inline std::string_view textOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The input up to its first line break (the break dropped), and the rest after it. Without a
// break the whole input is the head and the rest is empty.
struct Split {
  std::string_view head, rest;
};
inline Split splitLine(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

}  // namespace fuzz
