#pragma once
// The second-app helper: another app on the same machine, with its own home (KUILE_HOME) and the
// shared folder (KUILE_SHARED) in common. Each service adds its commands from its own file with
// KUILE_SECOND_APP_COMMAND; main() runs `kuile_second_app <command> [args...]`.
// A command prints its answer on stdout and returns the process exit status (0 success, 2 usage).
// Before any command runs, main() makes the home and the shared folder as kuile does (owner-only,
// with every missing parent); what it cannot do there, and a usage a command refuses, it says on
// standard error, with status 2.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kuile::second_app {

using Args = std::vector<std::string>;
using Command = std::function<int(const Args& args)>;

// A command and the file that holds it, whose header comment gives its arguments.
struct CommandEntry {
  Command run;
  const char* file = "";
};

std::map<std::string, CommandEntry>& commands();

struct Registrar {
  Registrar(const char* name, Command c, const char* file) { commands()[name] = {std::move(c), file}; }
};

// Says on standard error why the running command cannot go on ("kuile_second_app <command>:
// <why>") and gives `status`, so that no failure is silent.
int fail(int status, const std::string& why);
// True once fail() has said something.
bool failureSaid();

// Registers the URL schemes of the app the command plays; false, said with fail(), when it cannot.
bool registerApp(const std::string& bundleId, const std::vector<std::string>& schemes);
// A timeout in milliseconds given on the command line (digits only); nullopt when it is no such number.
std::optional<std::chrono::milliseconds> millisecondsArg(const std::string& text);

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
  static ::kuile::second_app::Registrar KUILE_SECOND_APP_CONCAT(kuileCmd_, __LINE__)(name, fn, __FILE__)
