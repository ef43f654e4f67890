#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/fs/AppFolders.h"
#include "platform/text/Hex.h"
#include "platform/urls/AppUrls.h"
#include "tests/support/main/LeakSuppressions.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

namespace fs = std::filesystem;

std::string gRunning;  // the command main() runs
bool gSaid = false;

// Made as kuile makes them (platform's createAppFolders): the folder and every missing parent, 0700,
// whatever the umask. What is missing and why, for the person who started it, when one cannot be.
std::optional<std::string> makeFolder(const char* what, const char* variable, const fs::path& folder) {
  const std::string named = std::string(what) + " " + folder.string() + " (" + variable + ")";
  std::error_code ec;
  const fs::path target = fs::absolute(folder, ec).lexically_normal();
  if (ec) return named + " cannot be made: " + ec.message();
  fs::path at;
  for (const auto& part : target) {
    at /= part;
    if (part.empty() || part == at.root_path()) continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return named + " cannot be made: " + at.string() + ": " + std::strerror(errno);
    }
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return named + " cannot be made: " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return named + " is not a folder";
  // A file made and removed again: the permission bits alone do not tell (root writes anywhere, a
  // file system may be read-only).
  std::string probe = (target / ".kuile-second-app-probe-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return named + " is not writable: " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

// The path from the source tree's top ("tests/support/second_app/..."), as a person finds it.
std::string sourceFile(const char* file) {
  const std::string path(file);
  const auto at = path.rfind("tests/support/second_app/");
  return at == std::string::npos ? path : path.substr(at);
}

}  // namespace

std::map<std::string, CommandEntry>& commands() {
  static std::map<std::string, CommandEntry> table;
  return table;
}

int fail(int status, const std::string& why) {
  std::fprintf(stderr, "kuile_second_app %s: %s\n", gRunning.c_str(), why.c_str());
  gSaid = true;
  return status;
}

bool failureSaid() { return gSaid; }

bool registerApp(const std::string& bundleId, const std::vector<std::string>& schemes) {
  if (platform::AppUrls::registerSchemes(bundleId, schemes)) return true;
  std::string list;
  for (const auto& s : schemes) list += (list.empty() ? "" : ", ") + s;
  fail(1, "cannot register the URL schemes " + list + " of " + bundleId + ": the table " +
              (platform::AppUrls::folder() / "Schemes").string() + " cannot be written, or a name is not valid");
  return false;
}

std::optional<std::chrono::milliseconds> millisecondsArg(const std::string& text) {
  long long ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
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
  // As kuile does: a setting given empty is never taken as unset, which would mean the user's own
  // data folder.
  for (const char* name : {"KUILE_HOME", "KUILE_SHARED"}) {
    if (const char* value = std::getenv(name); value && !*value) {
      std::fprintf(stderr, "kuile_second_app: %s is set but empty; unset it for the default folder, or name one\n",
                   name);
      return 2;
    }
  }
  // Another app has a home and finds the shared folder, whether or not kuile ever ran there.
  if (auto problem = makeFolder("the home folder", "KUILE_HOME", platform::AppFolders::home())) {
    std::fprintf(stderr, "kuile_second_app: %s\n", problem->c_str());
    return 2;
  }
  if (auto problem = makeFolder("the shared folder", "KUILE_SHARED", platform::AppFolders::shared())) {
    std::fprintf(stderr, "kuile_second_app: %s\n", problem->c_str());
    return 2;
  }
  gRunning = it->first;
  const int status = it->second.run(Args(argv + 2, argv + argc));
  if (status == 2 && !failureSaid()) {
    std::string given;
    for (int i = 2; i < argc; ++i) given += std::string(" '") + argv[i] + "'";
    fail(2, "does not take the arguments" + (given.empty() ? std::string(" (none)") : given) +
                "; its usage is in the header of " + sourceFile(it->second.file));
  }
  return status;
}
