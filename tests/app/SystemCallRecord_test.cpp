// The reader of the system call recorder (tests/support/SystemCallRecord.h), on lines as strace
// 6 writes them: what each call did to its path or address, halves of a call joined, and every
// shape it does not know refused by line rather than passed over.

#include <gtest/gtest.h>

#include "tests/support/SystemCallRecord.h"

namespace {
using kuile::test::parseSystemCalls;
using kuile::test::PathUse;
using kuile::test::SocketAddress;
using kuile::test::SystemCallRecord;

SystemCallRecord read(const std::string& trace) {
  auto parsed = parseSystemCalls(trace, "/work");
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    ADD_FAILURE() << *problem;
    return {};
  }
  return std::get<SystemCallRecord>(parsed);
}

PathUse use(std::initializer_list<bool PathUse::*> marks) {
  PathUse u;
  for (auto m : marks) u.*m = true;
  return u;
}

TEST(SystemCallRecord, EachCallMarksItsPathAsItUsesIt) {
  struct Case {
    std::string line;
    std::string path;
    PathUse expected;
  } cases[] = {
      {R"(7 openat(AT_FDCWD</work>, "/h/a", O_RDONLY|O_CLOEXEC) = 3</h/a>)", "/h/a", use({&PathUse::read})},
      {R"(7 openat(AT_FDCWD</work>, "/h/a", O_WRONLY|O_CREAT|O_TRUNC, 0600) = -1 ENOENT (No such file or directory))",
       "/h/a", use({&PathUse::write, &PathUse::made})},
      {R"(7 openat(AT_FDCWD</work>, "/h/a", O_RDWR|O_CREAT|O_CLOEXEC, 0600) = 3</h/a>)", "/h/a",
       use({&PathUse::read, &PathUse::write, &PathUse::made})},
      {R"(7 openat(AT_FDCWD</work>, "rel", O_RDONLY|O_NONBLOCK|O_DIRECTORY) = 3</work/rel>)", "/work/rel",
       use({&PathUse::read, &PathUse::folder})},
      {R"(7 openat(5</h/d>, "x", O_RDONLY) = 3</h/d/x>)", "/h/d/x", use({&PathUse::read})},
      {R"(7 open("/h/a", O_WRONLY|O_APPEND) = 3</h/a>)", "/h/a", use({&PathUse::write})},
      {R"(7 creat("/h/a", 0600) = 3</h/a>)", "/h/a", use({&PathUse::write, &PathUse::made})},
      {R"(7 mkdir("/h/d", 0700) = -1 EEXIST (File exists))", "/h/d", use({&PathUse::made, &PathUse::folder})},
      {R"(7 mkdirat(AT_FDCWD</work>, "d", 0700) = 0)", "/work/d", use({&PathUse::made, &PathUse::folder})},
      {R"(7 unlink("/h/a") = 0)", "/h/a", use({&PathUse::removed})},
      {R"(7 unlinkat(3</h>, "d", AT_REMOVEDIR) = 0)", "/h/d", use({&PathUse::removed, &PathUse::folder})},
      {R"(7 rmdir("/h/d") = 0)", "/h/d", use({&PathUse::removed, &PathUse::folder})},
      {R"(7 chmod("/h/a", 0600) = 0)", "/h/a", use({&PathUse::chmodded})},
      {R"(7 fchmodat(AT_FDCWD</work>, "/h/a", 0600) = 0)", "/h/a", use({&PathUse::chmodded})},
      {R"(7 fchmod(4</h/a>, 0600) = 0)", "/h/a", use({&PathUse::chmodded})},
      {R"(7 inotify_add_watch(3<anon_inode:inotify>, "/h/in", IN_CREATE|IN_ONLYDIR) = 1)", "/h/in",
       use({&PathUse::read})},
      {R"(7 newfstatat(AT_FDCWD</work>, "/h/a", 0x7ffc, 0) = -1 ENOENT (No such file or directory))", "/h/a",
       use({&PathUse::looked})},
      {R"(7 pwrite64(4</h/db>, ""..., 4096, 0) = 4096)", "/h/db", use({&PathUse::dataWritten})},
      // Quotes and bytes outside ASCII, escaped.
      {R"(7 mkdir("/h/\344\270\255 \"q\"", 0700) = 0)", "/h/\xe4\xb8\xad \"q\"",
       use({&PathUse::made, &PathUse::folder})},
      // The app's transient name stands for the file it becomes.
      {R"(7 openat(AT_FDCWD</work>, "/h/.Schemes.tmp.4782.0", O_WRONLY|O_CREAT|O_EXCL, 0600) = 3</h/.Schemes.tmp.4782.0>)",
       "/h/Schemes", use({&PathUse::write, &PathUse::made})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto record = read(c.line + "\n");
    const auto found = record.paths.find(c.path);
    ASSERT_NE(found, record.paths.end());
    PathUse got = found->second;
    EXPECT_EQ(got, c.expected);
  }
}

// A write through an unnamed file (O_TMPFILE) and its rename into place: the folder is written, and
// the rename's target made; its source, a transient name of the same file, is no removal.
TEST(SystemCallRecord, AnUnnamedFileCountsForItsFolderAndARenameForBothEnds) {
  const auto record = read(
      "9 openat(AT_FDCWD</work>, \"/s/U\", O_WRONLY|O_CLOEXEC|O_TMPFILE, 0600) = 4</s/U/#1095>(deleted)\n"
      "9 write(4</s/U/#1095>(deleted), \"\"..., 120) = 120\n"
      "9 linkat(AT_FDCWD</work>, \"/proc/self/fd/4\", AT_FDCWD</work>, \"/s/U/.Schemes.tmp.9.0\", AT_SYMLINK_FOLLOW) = "
      "0\n"
      "9 rename(\"/s/U/.Schemes.tmp.9.0\", \"/s/U/Schemes\") = 0\n"
      "9 renameat2(AT_FDCWD</work>, \"/s/U/old\", AT_FDCWD</work>, \"/s/U/new\", RENAME_NOREPLACE) = 0\n");
  ASSERT_TRUE(record.paths.count("/s/U"));
  const PathUse folder = record.paths.at("/s/U");
  EXPECT_TRUE(folder.folder && folder.dataWritten && folder.write);
  ASSERT_TRUE(record.paths.count("/s/U/Schemes"));
  EXPECT_TRUE(record.paths.at("/s/U/Schemes").made);
  EXPECT_FALSE(record.paths.at("/s/U/Schemes").removed);
  EXPECT_TRUE(record.paths.at("/s/U/old").removed);
  EXPECT_TRUE(record.paths.at("/s/U/new").made);
  EXPECT_FALSE(record.paths.count("/s/U/.Schemes.tmp.9.0"));
  EXPECT_FALSE(record.paths.count("/s/U/#1095>(deleted)"));
}

TEST(SystemCallRecord, AddressesOfEachFamilyAndHalvesOfACallJoined) {
  const auto record = read(
      "12 connect(5<socket:[1]>, {sa_family=AF_INET, sin_port=htons(8080), sin_addr=inet_addr(\"127.0.0.1\")}, 16) "
      "= -1 EINPROGRESS (Operation now in progress)\n"
      "12 sendto(6<socket:[2]>, \"\"..., 1, 0, {sa_family=AF_INET6, sin6_port=htons(53), sin6_flowinfo=htonl(0), "
      "inet_pton(AF_INET6, \"::1\", &sin6_addr), sin6_scope_id=0}, 28) = 1\n"
      "13 connect(7<socket:[3]>, {sa_family=AF_UNIX, sun_path=\"/run/x.sock\"}, 110 <unfinished ...>\n"
      "12 connect(8<socket:[4]>, {sa_family=AF_NETLINK, nl_pid=0, nl_groups=00000000}, 12) = 0\n"
      "13 <... connect resumed>) = -1 ENOENT (No such file or directory)\n"
      "12 sendto(9<socket:[5]>, \"\"..., 20, MSG_NOSIGNAL, NULL, 0) = 20\n"
      "12 +++ exited with 0 +++\n");
  const std::set<SocketAddress> expected = {{SocketAddress::Family::Inet, "127.0.0.1", 8080},
                                            {SocketAddress::Family::Inet6, "::1", 53},
                                            {SocketAddress::Family::Unix, "/run/x.sock", 0}};
  EXPECT_EQ(record.addresses, expected);
  EXPECT_EQ(SocketAddress({SocketAddress::Family::Inet6, "::1", 53}).text(), "[::1]:53");
}

// A call the process's end cut off, or strace let go of at the thread's end, still named its path.
TEST(SystemCallRecord, ACallLeftUnfinishedAtTheEndStillCounts) {
  for (const std::string end : {"", "4 ?\?\?( <detached ...>\n"}) {
    SCOPED_TRACE(end);
    const auto record = read("4 openat(AT_FDCWD</w>, \"/h/fifo\", O_WRONLY|O_CREAT, 0600 <unfinished ...>\n" + end);
    ASSERT_TRUE(record.paths.count("/h/fifo"));
    EXPECT_TRUE(record.paths.at("/h/fifo").write);
  }
}

TEST(SystemCallRecord, ALineOfAShapeItDoesNotKnowFailsTheReadingNamingIt) {
  for (const std::string line : {
           "openat(AT_FDCWD, \"/h/a\", O_RDONLY) = 3",                      // no thread
           "7 openat(AT_FDCWD, \"/h/a\", O_RDONLY = 3",                     // no closing parenthesis
           "7 openat(AT_FDCWD, \"/h/a, O_RDONLY) = 3",                      // an open quote
           "7 openat(AT_FDCWD, \"/h/a\", O_RDONLY)",                        // no result
           "7 openat(AT_FDCWD, \"/h/\\9a\", O_RDONLY) = 3",                 // a broken escape
           "7 openat(5, \"a\", O_RDONLY) = 3",                              // a folder with no path shown
           "7 openat(AT_FDCWD, \"/h/a\") = 3",                              // too few arguments
           "7 <... openat resumed>) = 3",                                   // resumes nothing
           "7 connect(5, {sa_family=AF_INET, sin_port=htons(x)}, 16) = 0",  // an address not read whole
           "7 connect(5, {sa_family=AF_PACKET, sll_protocol=0}, 20) = 0",   // a family not read
       }) {
    SCOPED_TRACE(line);
    auto parsed = parseSystemCalls(line + "\n", "/work");
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_NE(std::get<std::string>(parsed).find(line), std::string::npos) << std::get<std::string>(parsed);
  }
}

}  // namespace
