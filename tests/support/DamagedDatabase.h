#pragma once
// Damages a SQLite file under its open connections, as a torn disk would: the header kept, with a
// new change counter (byte 24) so every connection reads the file again, and everything after the
// first 100 bytes overwritten. Hold the file's lock while calling it.

#include <filesystem>
#include <fstream>
#include <string>

namespace kuile::test {

[[nodiscard]] inline bool damageDatabaseFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (ec || size <= 100 || !f) return false;
  f.seekp(24);
  const char counter[4] = {0x7f, 0x11, 0x22, 0x33};
  f.write(counter, 4);
  f.seekp(100);
  const std::string junk(static_cast<size_t>(size) - 100, '\xAB');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  return static_cast<bool>(f.flush());
}

}  // namespace kuile::test
