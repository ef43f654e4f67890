// The main of every test binary. Before any test runs, the process gets a folder of its own under
// the system's temporary folder and every road to a real home leads into it: KUILE_HOME,
// KUILE_SHARED, XDG_DATA_HOME, HOME and TMPDIR. A test that forgets its TempHome then writes into
// this folder, never into the user's, and whatever tests and their child processes leave in the
// temporary folder goes when the binary ends.
//
// A process started by a test (a death test's child, the second app) inherits the folder through
// KUILE_TEST_ROOT and leaves it to the binary that made it.
//
// Two checks fail the binary: in the end-to-end programs (those that run the app and its peers), a
// file or folder in the homes and data folders that is not owner-only (TempHome checks its own the
// same way); in every program, anything of the folder that is back after the process has ended its
// work (a writer that ran after the tests and re-made a path).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs/HomeFiles.h"
#include "tests/support/OwnerOnly.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/main/LeakSuppressions.h"

namespace {
namespace fs = std::filesystem;

fs::path& testRoot() {
  static fs::path* root = new fs::path;  // read by the exit check, after static destructors
  return *root;
}

// Runs after every static destructor of what the tests used (it is registered before any of them
// was made): the folder was removed, so whatever is there now was written after the tests.
void failOnLeftovers() {
  std::error_code ec;
  if (!fs::exists(testRoot(), ec)) return;
  std::fprintf(stderr, "left behind after the tests (written at exit):\n");
  for (fs::recursive_directory_iterator it(testRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    std::fprintf(stderr, "  %s\n", it->path().c_str());
  }
  fs::remove_all(testRoot(), ec);
  std::fflush(stderr);
  ::_exit(1);
}

// The app's folders of this process: its home and shared folder, and the data, cache and settings
// folders under XDG_DATA_HOME and HOME that libraries (the desktop engine's) write to.
bool appFoldersOwnerOnly(const fs::path& root) {
  bool ok = true;
  for (const char* sub : {"home", "shared", "xdg", "user"}) {
    for (const auto& entry : kuile::test::notOwnerOnly(root / sub)) {
      std::fprintf(stderr, "not owner-only: %s\n", entry.c_str());
      ok = false;
    }
  }
  return ok;
}

// Processes this one started that still run once the tests are over: the desktop engine's helper
// processes (its network process writes its cache late, into homes the tests have removed), or a
// child a test left behind. The program is their subreaper (set at start), so helpers of the
// programs the tests ran come back to it when those end; all of them end before the folder goes,
// so none writes into it afterwards.
std::vector<pid_t> childProcesses() {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid; list >> pid;) children.push_back(pid);
  }
  return children;
}

void endChildProcesses() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Ending one may hand its own children to this process: rounds until none is left.
  for (auto children = childProcesses(); !children.empty(); children = childProcesses()) {
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) {
      // Reaped here, or by the library that started it; either way it is gone when kill finds nothing.
      while (::waitpid(pid, nullptr, WNOHANG) == 0 || ::kill(pid, 0) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return;
  }
}

bool makeTestRoot(fs::path& root) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "kuile-tests-XXXXXX").string();
  if (ec || !::mkdtemp(tmpl.data())) return false;
  root = tmpl;
  for (const char* sub : {"home", "shared", "xdg", "user", "tmp"}) {
    if (::mkdir((root / sub).c_str(), 0700) != 0) return false;
  }
  ::setenv("KUILE_TEST_ROOT", root.c_str(), 1);
  ::setenv("KUILE_HOME", (root / "home").c_str(), 1);
  ::setenv("KUILE_SHARED", (root / "shared").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  ::setenv("HOME", (root / "user").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  const char* inherited = std::getenv("KUILE_TEST_ROOT");
  const bool owner = !(inherited && *inherited);
  if (owner && !makeTestRoot(root)) {
    std::fprintf(stderr, "cannot make a temporary folder for the tests\n");
    return 2;
  }
  if (owner) {
    testRoot() = root;
    std::atexit(failOnLeftovers);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  kuile::test::setOwnerOnlyChecks(std::string_view(argv[0]).ends_with("_e2e_tests"));
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (owner) {
    platform::finishHomeWrites();         // what the process's writers still had queued lands now
    kuile::test::XvfbDisplay::stopAll();  // asked to end, a server removes its socket file; killed, it would not
    endChildProcesses();
    if (kuile::test::ownerOnlyChecks() && !appFoldersOwnerOnly(root) && rc == 0) rc = 1;
    // Moved aside first: a late writer then finds no folder to write into (it never makes a home
    // whose parent is gone), rather than re-making one while the removal runs.
    fs::path gone = root;
    gone += ".gone";
    std::error_code ec;
    fs::remove_all(::rename(root.c_str(), gone.c_str()) == 0 ? gone : root, ec);
  }
  return rc;
}
