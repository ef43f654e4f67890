#include "platform/fs/OwnFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/fs/AppFolders.h"
#include "platform/fs/StoreWrites.h"
#include "platform/log/SystemLog.h"
#include "tests/support/TempHome.h"
#include "tests/support/WithoutReadOverride.h"

namespace {
namespace fs = std::filesystem;
using platform::StoreWrites;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string onDisk(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t linesEqual(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// A file in the app's folders that the process may not write is someone else's, though the folder
// lets the app rename over it or unlink it: no write replaces it, no store commit renames over it
// or removes it, no removal takes it, and each says so once, with the path and the system's reason.
TEST(OwnFiles, AFileTheProcessMayNotWriteIsNeitherReplacedNorRemoved) {
  kuile::test::TempHome home;
  const fs::path dir = home.home() / "Library" / "Theirs";
  ASSERT_TRUE(platform::ensureDirectory(dir));
  struct Case {
    std::string what;
    std::function<bool(const fs::path&)> act;
    std::string doing;
  } cases[] = {
      {"an atomic write", [](const fs::path& p) { return platform::writeFileAtomically(p, std::string_view("ours")); },
       "cannot write"},
      {"a store write", [](const fs::path& p) { return StoreWrites::write(p, bytes("ours")); }, "cannot write"},
      {"a store write among others",
       [&](const fs::path& p) {
         StoreWrites::Hold hold;
         (void)StoreWrites::write(dir / "ours", bytes("ours"));
         (void)StoreWrites::write(p, bytes("ours"));
         return StoreWrites::commit();
       },
       "cannot write"},
      {"a store removal", [](const fs::path& p) { return StoreWrites::remove(p); }, "cannot write"},
      {"a removal", [](const fs::path& p) { return platform::removeOwnFile(p); }, "cannot remove"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir / ("theirs-" + std::to_string(n++));
    std::ofstream(path) << "theirs";
    // Root owns every file unless it gives up its override: the file then goes to a stranger.
    if (::geteuid() == 0) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    else ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    platform::SystemLogCapture log;
    for (int tries = 0; tries < 2; ++tries) {
      kuile::test::WithoutReadOverride asOwner;
      EXPECT_FALSE(c.act(path));
    }
    struct stat after {};
    EXPECT_EQ(::lstat(path.c_str(), &after), 0) << "removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(onDisk(path), "theirs");
    EXPECT_EQ(linesEqual(log.text(), c.doing + " " + path.string() + ": Permission denied"), 1u) << log.text();
    // What went with it in the same commit is left as it was too.
    EXPECT_FALSE(fs::exists(dir / "ours"));
  }
  // A file it may write, or none, is its to replace and remove.
  const fs::path ours = dir / "ours";
  EXPECT_TRUE(platform::mayReplaceFile(ours));
  EXPECT_TRUE(platform::writeFileAtomically(ours, std::string_view("ours")));
  EXPECT_TRUE(platform::removeOwnFile(ours));
  EXPECT_FALSE(platform::removeOwnFile(ours));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
