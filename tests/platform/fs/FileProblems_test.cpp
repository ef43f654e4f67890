#include "platform/fs/FileProblems.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/log/SystemLog.h"
#include "tests/support/TempHome.h"
#include "tests/support/WithoutReadOverride.h"

namespace {
namespace fs = std::filesystem;

// What stands at a path the app expects a file at: only a regular file is one, nothing there is said
// by no one, and anything else is said with the path and why.
TEST(FileProblems, ARegularFileThereOrTheReasonItIsNot) {
  kuile::test::TempHome home;
  const fs::path root = home.home();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    bool regular;
    std::string said;  // after "cannot read <path>: "; empty for nothing said
  } cases[] = {
      {"file", [](const fs::path& p) { std::ofstream(p) << "x"; }, true, ""},
      {"missing", [](const fs::path&) {}, false, ""},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
       "it is a FIFO, not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, false, "it is a folder, not a file"},
      {"link", [&](const fs::path& p) { fs::create_symlink(root / "file", p); }, false,
       "it is a symbolic link, which the app does not follow"},
      {"under-a-file/x", [](const fs::path& p) { std::ofstream(p.parent_path()) << "x"; }, false,
       (root / "under-a-file").string() + " is not a folder (Not a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root / c.name;
    c.place(path);
    platform::SystemLogCapture log;
    EXPECT_EQ(platform::regularFileThere("cannot read", path), c.regular);
    EXPECT_EQ(log.text(), c.said.empty() ? "" : "cannot read " + path.string() + ": " + c.said + "\n");
  }

  // A folder on the way the app may not enter.
  const fs::path closed = root / "closed";
  fs::create_directory(closed);
  std::ofstream(closed / "file") << "x";
  ::chmod(closed.c_str(), 0);
  {
    kuile::test::WithoutReadOverride modes;
    if (modes.holds()) {
      platform::SystemLogCapture log;
      EXPECT_FALSE(platform::regularFileThere("cannot read", closed / "file"));
      EXPECT_EQ(log.text(), "cannot read " + (closed / "file").string() + ": Permission denied\n");
    }
  }
  ::chmod(closed.c_str(), 0700);
}

}  // namespace
