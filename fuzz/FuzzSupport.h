#pragma once
// What the harnesses share: a quiet login log, a throw-away app home and shared folder for the
// readers that only take their input from a file, no network beyond the machine, and cutting one
// input into parts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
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
// harness never reads or writes the real ones and leaves nothing behind. The path is never
// destroyed: the exit handler that removes the folder is registered while it is being made, so it
// runs after the destructors of statics made later, this one's included had it one.
inline const std::filesystem::path& useTempHome() {
  static const std::filesystem::path* const root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kuile-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ::abort();
    auto* p = new std::filesystem::path(pattern);
    platform::AppFolders::setHomeForTesting(*p / "home");
    platform::AppFolders::setSharedForTesting(*p / "shared");
    ::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*root, ec);
    });
    return p;
  }();
  return *root;
}

// A loopback port that refuses connections: bound, never listening, held for the life of the
// process.
inline uint16_t refusingPort() {
  static const uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::abort();
    }
    return ntohs(address.sin_port);
  }();
  return port;
}

// Sends every HTTP exchange to another machine through a proxy at the refusing port, so a harness
// that reaches code which fetches (a preview picture, a policy, a report) never leaves the
// machine, whatever host the input names.
inline void refuseOutsideNetwork() {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(refusingPort());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, proxy.c_str(), 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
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

inline std::string_view textOf(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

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
