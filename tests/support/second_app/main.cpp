#include <sys/stat.h>

#include <cstdio>

#include "platform/text/Hex.h"
#include "tests/support/main/LeakSuppressions.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {

std::map<std::string, Command>& commands() {
  static std::map<std::string, Command> table;
  return table;
}

std::string toHex(const std::vector<uint8_t>& bytes) { return platform::hexString(bytes); }

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = platform::hexDigitValue(hex[i]), lo = platform::hexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace kuile::second_app

int main(int argc, char** argv) {
  using namespace kuile::second_app;
  // Another app of the machine keeps its files to itself, as ours do: the logs it writes for the
  // tests sit in the test's folder, which is checked for owner-only modes.
  ::umask(077);
  if (argc < 2) {
    std::fprintf(stderr, "usage: kuile_second_app <command> [args...]\ncommands:");
    for (auto& [name, _] : commands()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  auto it = commands().find(argv[1]);
  if (it == commands().end()) {
    std::fprintf(stderr, "unknown command: %s\n", argv[1]);
    return 2;
  }
  return it->second(Args(argv + 2, argv + argc));
}
