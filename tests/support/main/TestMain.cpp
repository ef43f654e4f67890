// The main of every test binary. Before any test runs, the process gets a folder of its own under
// the system's temporary folder and every road to a real home leads into it: KUILE_HOME,
// KUILE_SHARED, XDG_DATA_HOME, HOME and TMPDIR. A test that forgets its TempHome then writes into
// this folder, never into the user's, and whatever tests and their child processes leave in the
// temporary folder goes when the binary ends.
//
// A process started by a test (a death test's child, the second app) inherits the folder through
// KUILE_TEST_ROOT and leaves it to the binary that made it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/main/LeakSuppressions.h"

namespace {
namespace fs = std::filesystem;

bool makeTestRoot(fs::path& root) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "kuile-tests-XXXXXX").string();
  if (ec || !::mkdtemp(tmpl.data())) return false;
  root = tmpl;
  for (const char* sub : {"home", "shared", "xdg", "user", "tmp"}) {
    if (!fs::create_directory(root / sub, ec) || ec) return false;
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
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (owner) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
