#pragma once
// The second-app helper: another app on the same machine, with its own home (KUILE_HOME) and the
// shared folder (KUILE_SHARED) in common. Each service adds its commands from its own file with
// KUILE_SECOND_APP_COMMAND; main() runs `kuile_second_app <command> [args...]`.
// A command prints its answer on stdout and returns the process exit status (0 success).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kuile::second_app {

using Args = std::vector<std::string>;
using Command = std::function<int(const Args& args)>;

std::map<std::string, Command>& commands();

struct Registrar {
  Registrar(const char* name, Command c) { commands()[name] = std::move(c); }
};

// Hex helpers so binary values cross the command line unchanged.
std::string toHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> fromHex(const std::string& hex);

// "<size>:<FNV-1a 32-bit in hex>": tells two byte strings apart on one log line, whatever their size.
inline std::string fingerprint(const std::vector<uint8_t>& bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  static const char* digits = "0123456789abcdef";
  std::string hex(8, '0');
  for (int i = 7; i >= 0; --i, h >>= 4) hex[static_cast<size_t>(i)] = digits[h & 15];
  return std::to_string(bytes.size()) + ":" + hex;
}

}  // namespace kuile::second_app

#define KUILE_SECOND_APP_CONCAT2(a, b) a##b
#define KUILE_SECOND_APP_CONCAT(a, b) KUILE_SECOND_APP_CONCAT2(a, b)
#define KUILE_SECOND_APP_COMMAND(name, fn) \
  static ::kuile::second_app::Registrar KUILE_SECOND_APP_CONCAT(kuileCmd_, __LINE__)(name, fn)
