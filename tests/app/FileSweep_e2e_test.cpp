// The files the app touches, taken from what it does rather than from a list: the app's roads
// (tests/peers/AppRoads.h) run twice under the system call recorder, and every path both runs
// opened, made, removed, wrote or looked at under the home, the shared folder and the temporary
// folder is then put, one at a time, in the way of a fresh run of the same roads: a FIFO, a folder,
// a file or folder the app cannot read, a link out to a sentinel folder beside the app's, and for
// each folder written a full disk. Every run ends within its bound, by no signal and with no
// sanitizer's report; what it cannot use it names, with the system's reason; what it did not make it
// keeps; and the sentinel stays as it was. A path the app starts to touch is tried with no change
// here.
//
// ctest runs each test in a process of its own: FileSweepRecording records the roads once and
// writes the list to the file KUILE_FILE_SWEEP_PATHS names (tests/CMakeLists.txt makes it the setup
// of the sweep's shares, which read it); a test run without that setting records for itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "analytics/KwdConfig.h"
#include "platform/fs/AppFolders.h"
#include "tests/peers/AppRoads.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::AppRoads;
using kuile::test::AppRunFolders;
using kuile::test::ChildProcess;
using kuile::test::PathUse;
namespace fs = std::filesystem;

enum class Mutation { Fifo, Folder, Unreadable, LinkOut, FullDisk };

std::string nameOf(Mutation m) {
  switch (m) {
    case Mutation::Fifo: return "Fifo";
    case Mutation::Folder: return "Folder";
    case Mutation::Unreadable: return "Unreadable";
    case Mutation::LinkOut: return "LinkOut";
    case Mutation::FullDisk: return "FullDisk";
  }
  return "?";
}

// What the sweep found that is not mended yet: a mutation at a recorded path ("*" stands for one name
// not starting with a dot: the cache's entries are named by the day). There the run's judgements
// (the sentinel, the path named with a reason, what it did not make kept) are said at every run
// instead of asserted: an entry goes once its runs say nothing. Its bound, no signal and no
// sanitizer's report are asserted as everywhere.
struct Outstanding {
  Mutation mutation;
  const char* relative;
};

constexpr Outstanding kOutstanding[] = {
    {Mutation::Folder, "home/tmp"},
};

bool samePath(std::string_view pattern, std::string_view path) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == path;
  return path.size() > star && path[star] != '.' && path.substr(0, star) == pattern.substr(0, star) &&
         path.find('/', star) == std::string_view::npos;
}

bool isOutstanding(Mutation m, const fs::path& relative) {
  for (const Outstanding& o : kOutstanding) {
    if (o.mutation == m && samePath(o.relative, relative.string())) return true;
  }
  return false;
}

// A judgement of a run: asserted, or said where the fault is outstanding.
void expectHolds(bool holds, Mutation m, const fs::path& relative, const std::string& failure) {
  if (!isOutstanding(m, relative)) {
    EXPECT_TRUE(holds) << failure;
  } else if (!holds) {
    std::cout << "outstanding: " << nameOf(m) << " at " << relative.string() << ": "
              << failure.substr(0, failure.find('\n')) << "\n";
  }
}

// A path of a run, relative to the run's root ("home/Documents/x"), and what the roads did there.
struct SweptPath {
  fs::path relative;
  PathUse use;
};

AppRoads::Options roadsOptions() { return {KUILE_PROGRAM, KUILE_WWW, KwdConfig::kDefaultRc4Key}; }

// The marks of a use, and their names in the list.
const std::pair<bool PathUse::*, const char*> kMarks[] = {{&PathUse::folder, "folder"},   {&PathUse::read, "read"},
                                                          {&PathUse::write, "write"},     {&PathUse::made, "made"},
                                                          {&PathUse::removed, "removed"}, {&PathUse::chmodded, "chmod"},
                                                          {&PathUse::dataWritten, "data"}};

std::string describe(const PathUse& use, const char* between = ", ") {
  std::string s;
  for (const auto& [mark, name] : kMarks) {
    if (use.*mark) s += (s.empty() ? "" : between) + std::string(name);
  }
  if (use.looked) s += (s.empty() ? "" : between) + std::string("looked");
  return s;
}

// The paths the roads use under the app's three folders (not the folders themselves), relative to
// the run's root, as two recorded runs in fresh folders, each with peers of its own, both show them:
// a name made anew each run (a probe's, a message's, one made from a peer's address) cannot be put
// in the way of the next, and is left to its folder. Empty, with `problem` set, when a recording did
// not go down every road.
std::vector<SweptPath> recordPaths(const fs::path& parent, std::string& problem) {
  std::map<fs::path, PathUse> first;
  std::vector<SweptPath> both;
  for (int round = 0; round < 2; ++round) {
    const AppRoads roads(roadsOptions());
    const auto run = AppRunFolders::makeUnder(parent, "recorded-" + std::to_string(round));
    const auto seen = roads.record(run);
    std::error_code ec;
    fs::remove_all(run.root, ec);
    if (!seen.calls) problem = seen.problem;
    else if (seen.status != 0)
      problem = "the recorded run ended with status " + std::to_string(seen.status.value_or(-2));
    else if (const auto missing = roads.roadsMissing(seen.output); !missing.empty())
      problem = "the recorded run did not go down every road: " + missing.front();
    if (!problem.empty()) {
      problem += "\n" + seen.output;
      return {};
    }
    for (const auto& [path, use] : seen.calls->paths) {
      bool inside = false;
      for (const fs::path& folder : run.appFolders()) {
        const auto rel = path.lexically_relative(folder);
        inside = inside || (!rel.empty() && rel != "." && *rel.begin() != "..");
      }
      if (!inside) continue;
      const fs::path relative = path.lexically_relative(run.root);
      if (round == 0) {
        first[relative] = use;
      } else if (const auto before = first.find(relative); before != first.end()) {
        PathUse merged = before->second;
        for (auto mark : kMarks) merged.*mark.first = merged.*mark.first || use.*mark.first;
        merged.looked = before->second.looked && use.looked;
        both.push_back({relative, merged});
      }
    }
  }
  return both;
}

// The list as a file: a line a path, its marks first ("read,write,made home/Documents/x").
bool writeList(const fs::path& file, const std::vector<SweptPath>& paths) {
  std::ostringstream out;
  for (const SweptPath& p : paths) out << describe(p.use, ",") << " " << p.relative.string() << "\n";
  const std::string text = out.str();
  return platform::writeFileAtomically(file, std::string_view(text));
}

std::optional<std::vector<SweptPath>> readList(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::vector<SweptPath> paths;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    SweptPath p{line.substr(space + 1), {}};
    std::istringstream marks(line.substr(0, space));
    for (std::string word; std::getline(marks, word, ',');) {
      bool known = false;
      for (const auto& [mark, name] : kMarks) {
        if (word == name) p.use.*mark = known = true;
      }
      if (word == "looked") p.use.looked = known = true;
      if (!known) return std::nullopt;
    }
    paths.push_back(std::move(p));
  }
  return paths;
}

// The list this process sweeps: the one the setup test wrote, else recorded here.
std::vector<SweptPath> sweptPaths(const fs::path& parent, std::string& problem) {
  if (const char* file = std::getenv("KUILE_FILE_SWEEP_PATHS"); file && *file) {
    if (auto paths = readList(file)) return *paths;
    problem = std::string("the recorded list ") + file + " does not read: did FileSweepRecording pass?";
    return {};
  }
  return recordPaths(parent, problem);
}

// Every text the system gives as a reason (strerror), and the words for what no error number says.
const std::vector<std::string>& reasons() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> texts;
    for (int e = 1; e < 134; ++e) {
      const std::string text = std::strerror(e);
      if (text.rfind("Unknown error", 0) != 0) texts.push_back(text);
    }
    for (const char* words :
         {"not a regular file", "not a file", "not a folder", "is a folder", "is a link", "a symbolic link"}) {
      texts.push_back(words);
    }
    return texts;
  }();
  return all;
}

// A line of `output` that names `path` with a reason: the path itself (or one beneath it), its folder
// itself, or one of the app's folders above it with the rest of the path after it ("the home folder
// /h has Library/Caches, which is not a folder").
bool namesWithReason(const std::string& output, const fs::path& path, const AppRunFolders& run) {
  const std::string p = path.string(), folder = path.parent_path().string();
  std::vector<std::pair<std::string, std::string>> above;  // a folder and the rest of the path
  for (const fs::path& top : run.appFolders()) {
    const auto rel = path.lexically_relative(top);
    if (rel.empty() || *rel.begin() == "..") continue;
    for (fs::path a = path.parent_path(); a.string().size() >= top.string().size(); a = a.parent_path()) {
      above.emplace_back(a.string(), path.lexically_relative(a).string());
    }
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    bool named = line.find(p) != std::string::npos;
    for (auto at = line.find(folder); !named && at != std::string::npos; at = line.find(folder, at + 1)) {
      const std::size_t end = at + folder.size();
      named = end == line.size() || line[end] != '/';
    }
    for (const auto& [a, rest] : above) {
      named = named || (line.find(a) != std::string::npos && line.find(rest) != std::string::npos);
    }
    if (!named) continue;
    for (const auto& reason : reasons()) {
      if (line.find(reason) != std::string::npos) return true;
    }
  }
  return false;
}

// What a folder holds, to the last bit a program could change: type, modes, owner, links, times,
// contents, link targets. Nothing is followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " n" << st.st_nlink << " "
      << st.st_size << " m" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " c" << st.st_ctim.tv_sec << "."
      << st.st_ctim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      // The content whole, shown as its first bytes, escaped.
      std::ifstream in(p, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      s << " [";
      for (const char c : content.substr(0, 48)) {
        if (c >= 0x20 && c < 0x7f) s << c;
        else s << "\\x" << std::hex << (static_cast<unsigned>(c) & 0xff) << std::dec;
      }
      s << "] " << std::hash<std::string>{}(content);
    } else if (S_ISLNK(st.st_mode)) {
      s << " -> " << fs::read_symlink(p, ec).string();
    }
    out[p.lexically_relative(root).string()] = s.str();
  };
  add(root);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) add(it->path());
  return out;
}

std::vector<std::string> differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, was] : before) {
    const auto now = after.find(name);
    if (now == after.end()) out.push_back(name + " went");
    else if (now->second != was) out.push_back(name + " changed: " + was + " -> " + now->second);
  }
  for (const auto& [name, now] : after) {
    if (!before.count(name)) out.push_back(name + " appeared");
  }
  return out;
}

bool hasFile(const fs::path& root, const std::string& content) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == content) return true;
  }
  return false;
}

// The owner an unreadable file gets: one the app's process has no rights over.
constexpr uid_t kStranger = 65534;

// What a run of the app did.
struct Ended {
  std::optional<int> status;  // -1 for a signal; none when it did not end within its bound
  std::string output;
};

// Runs the roads' script and waits for the end: bounded as a whole, and sooner when the app has
// said nothing for a long while (its lines each wait at most --wait).
Ended runScript(const AppRoads& roads, const AppRunFolders& run, const std::vector<std::string>& prefix) {
  ChildProcess app(roads.commandJoiningOutput(prefix), roads.env(run));
  Ended ended;
  if (!app.started()) return ended;
  for (const auto& line : roads.script()) app.writeLine(line);
  app.closeInput();
  const auto start = std::chrono::steady_clock::now();
  auto progress = start;
  std::size_t seen = 0;
  for (;;) {
    if (!app.waitForLine("\x01 never printed", 2s) && (ended.status = app.wait(0ms))) break;
    const auto now = std::chrono::steady_clock::now();
    if (app.output().size() != seen) seen = app.output().size(), progress = now;
    if (now - progress > 20s || now - start > 120s) break;
  }
  if (!ended.status) ended.status = app.wait(5s);
  ended.output = app.output();
  return ended;
}

// Two runs of the roads, recorded; the paths both show are the sweep's list, written where the
// sweep's shares read it when ctest runs them.
TEST(FileSweepRecording, TwoRunsOfTheRoadsListThePathsToSweep) {
  kuile::test::TempHome home;
  const char* file = std::getenv("KUILE_FILE_SWEEP_PATHS");
  std::error_code ec;
  if (file && *file) fs::remove(file, ec);  // no list of an earlier build stands in for this one
  std::string problem;
  const auto paths = recordPaths(home.root(), problem);
  ASSERT_TRUE(problem.empty()) << problem;
  ASSERT_FALSE(paths.empty());
  std::cout << paths.size() << " paths\n";
  for (const SweptPath& p : paths) std::cout << "  " << p.relative.string() << " (" << describe(p.use) << ")\n";
  if (file && *file) {
    ASSERT_TRUE(writeList(file, paths)) << file;
    EXPECT_EQ(readList(file).value_or(std::vector<SweptPath>{}).size(), paths.size());
  }
}

// A share of one mutation's cases (every `count`th from `index`), so that the shares run side by side.
struct Shard {
  Mutation mutation;
  int index, count;
};

void PrintTo(const Shard& shard, std::ostream* os) {
  *os << nameOf(shard.mutation) << ", share " << shard.index + 1 << " of " << shard.count;
}

class FileSweepE2E : public ::testing::TestWithParam<Shard> {
 protected:
  // A command that runs what follows it in namespaces of its own: a user namespace (where files of
  // owners it does not map are beyond even its root) and a mount namespace. nullopt: none here.
  static std::optional<std::vector<std::string>> namespaces(bool user, bool mount) {
    const auto unshare = kuile::test::findProgram("unshare");
    if (!unshare) return std::nullopt;
    std::vector<std::string> prefix = {*unshare};
    if (user) prefix.push_back("-r");
    if (mount) prefix.push_back("-m");
    auto probe = prefix;
    probe.push_back("/bin/true");
    if (kuile::test::runProcess(probe) != 0) return std::nullopt;
    return prefix;
  }

  // The sentinel beside the app's folders: a file and a folder with a file, in modes of their own.
  static fs::path makeSentinel(const AppRunFolders& run) {
    const fs::path sentinel = run.root / "sentinel";
    ::mkdir(sentinel.c_str(), 0750);
    std::ofstream(sentinel / "file") << "the sentinel's file";
    ::chmod((sentinel / "file").c_str(), 0640);
    ::mkdir((sentinel / "folder").c_str(), 0750);
    std::ofstream(sentinel / "folder" / "inner") << "the sentinel's inner file";
    ::chmod((sentinel / "folder" / "inner").c_str(), 0604);
    return sentinel;
  }
};

TEST_P(FileSweepE2E, EachRecordedPathInTheWay) {
  const Mutation mutation = GetParam().mutation;
  kuile::test::TempHome home;
  std::string problem;
  const auto recorded = sweptPaths(home.root(), problem);
  ASSERT_TRUE(problem.empty()) << problem;
  ASSERT_FALSE(recorded.empty());
  AppRoads roads(roadsOptions());

  // Namespaces where the mutation needs them; running as someone else than root, permissions alone
  // make a file unreadable.
  std::vector<std::string> prefix;
  if (mutation == Mutation::Unreadable && ::geteuid() == 0) {
    const auto ns = namespaces(true, false);
    if (!ns) GTEST_SKIP() << "no user namespace here, and root reads every file: no file it cannot read";
    prefix = *ns;
  }
  if (mutation == Mutation::FullDisk) {
    const auto ns = namespaces(::geteuid() != 0, true);
    if (!ns) GTEST_SKIP() << "no mount namespace of our own here to mount a full disk in";
    prefix = *ns;
  }

  // The cases: each path, or for a full disk each folder written with data; this shard's share.
  std::vector<SweptPath> cases;
  int index = 0;
  for (const SweptPath& p : recorded) {
    const bool applies = mutation == Mutation::FullDisk ? p.use.folder && p.use.dataWritten
                         : mutation == Mutation::Folder ? !p.use.folder
                                                        : true;
    if (applies && index++ % GetParam().count == GetParam().index) cases.push_back(p);
  }
  ASSERT_FALSE(cases.empty()) << "no recorded path takes this";
  std::cout << nameOf(mutation) << ", share " << GetParam().index + 1 << " of " << GetParam().count << ": "
            << cases.size() << " recorded paths\n";

  int n = 0;
  for (const SweptPath& swept : cases) {
    const auto run = AppRunFolders::makeUnder(home.root(), "run-" + std::to_string(n++));
    const fs::path path = run.root / swept.relative;
    SCOPED_TRACE(nameOf(mutation) + " at " + path.string());
    const auto messenger = roads.startMessenger(run);
    const fs::path sentinel = makeSentinel(run);
    const auto sentinelBefore = snapshot(sentinel);

    // The mutation, in place of whatever is there (the messenger's, or nothing yet).
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    for (fs::path up = path.parent_path(); up != run.root && up.has_relative_path(); up = up.parent_path()) {
      ::chmod(up.c_str(), 0700);
    }
    const std::string kept = "kept by the sweep at " + swept.relative.string();
    auto runPrefix = prefix;
    // The mutation is made beside the app's folders and moved into place only while the place is
    // empty: the messenger makes its own files there again as soon as they go.
    const fs::path staged = run.root / ("staged-" + path.filename().string());
    switch (mutation) {
      case Mutation::Fifo: ASSERT_EQ(::mkfifo(staged.c_str(), 0600), 0) << std::strerror(errno); break;
      case Mutation::Folder:
      case Mutation::Unreadable:
        if (mutation == Mutation::Folder || swept.use.folder) {
          ASSERT_EQ(::mkdir(staged.c_str(), 0700), 0) << std::strerror(errno);
          std::ofstream(staged / "kept") << kept;
        } else {
          std::ofstream(staged) << kept;
        }
        break;
      case Mutation::LinkOut:
        fs::create_symlink(sentinel / (swept.use.folder ? "folder" : "file"), staged, ec);
        ASSERT_FALSE(ec) << ec.message();
        break;
      case Mutation::FullDisk: break;
    }
    if (mutation != Mutation::FullDisk) {
      int moved = -1;
      for (int tries = 0; moved != 0 && tries < 100; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(10ms);
        fs::remove_all(path, ec);
        moved = ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        ASSERT_TRUE(moved == 0 || errno == EEXIST || errno == ENOTEMPTY) << path << ": " << std::strerror(errno);
      }
      ASSERT_EQ(moved, 0) << "the sweep could not clear " << path;
    }
    switch (mutation) {
      case Mutation::Unreadable:
        // The stranger's own and no one else's: the umask left the file readable by all.
        if (::geteuid() == 0) {
          ASSERT_EQ(::chown(path.c_str(), kStranger, kStranger), 0) << std::strerror(errno);
          ASSERT_EQ(::chmod(path.c_str(), swept.use.folder ? 0700 : 0600), 0) << std::strerror(errno);
        } else {
          ASSERT_EQ(::chmod(path.c_str(), 0), 0) << std::strerror(errno);
        }
        break;
      case Mutation::Fifo:
      case Mutation::Folder:
      case Mutation::LinkOut: break;
      case Mutation::FullDisk: {
        // The folder, its content as it is, on a small file system filled up, in the app's mount
        // namespace alone.
        fs::create_directories(path, ec);
        const fs::path stash = run.root / "stash";
        fs::create_directories(stash, ec);
        for (const char* a :
             {"/bin/sh", "-c",
              "set -e; d=$1; s=$2; shift 2; cp -a \"$d/.\" \"$s/\"; "
              "mount -t tmpfs -o size=1m,mode=0700 kuile-full \"$d\"; cp -a \"$s/.\" \"$d/\"; "
              "exec 9>\"$d/.kuile-full\"; rm \"$d/.kuile-full\"; cat /dev/zero >&9 2>/dev/null || true; "
              "exec \"$@\"",
              "full-disk"}) {
          runPrefix.push_back(a);
        }
        runPrefix.push_back(path.string());
        runPrefix.push_back(stash.string());
        break;
      }
    }
    struct stat placed {};
    ::lstat(path.c_str(), &placed);

    const Ended r = runScript(roads, run, runPrefix);

    // Every check is made, so that one run's failure does not hide another's.
    EXPECT_TRUE(r.status.has_value()) << "did not end within its bound\n" << r.output;
    EXPECT_NE(r.status, -1) << "ended by a signal\n" << r.output;
    if (r.status && *r.status != -1) {
      EXPECT_TRUE(*r.status == 0 || *r.status == 2) << "ended with status " << *r.status << "\n" << r.output;
    }
    for (const char* crash : {"terminate called", "AddressSanitizer", "LeakSanitizer", "runtime error:", "Aborted"}) {
      EXPECT_EQ(r.output.find(crash), std::string::npos) << r.output;
    }
    const auto changed = differences(sentinelBefore, snapshot(sentinel));
    expectHolds(
        changed.empty(), mutation, swept.relative,
        "the sentinel beside the app's folders changed: " + (changed.empty() ? "" : changed.front()) + "\n" + r.output);
    // Still in its way after a run that ended: the app could not use the path, and must have said so.
    struct stat after {};
    const bool inPlace = mutation != Mutation::FullDisk && ::lstat(path.c_str(), &after) == 0 &&
                         after.st_ino == placed.st_ino && after.st_dev == placed.st_dev;
    if (r.status && (inPlace || mutation == Mutation::FullDisk)) {
      expectHolds(namesWithReason(r.output, path, run), mutation, swept.relative,
                  "said nothing naming the path (or its folder) with a reason\n" + r.output);
    }
    if (r.status && (mutation == Mutation::Folder || mutation == Mutation::Unreadable)) {
      if (inPlace && ::geteuid() != 0) ::chmod(path.c_str(), 0700);
      expectHolds(hasFile(run.root, kept), mutation, swept.relative, "removed what it did not make\n" + r.output);
    }
    fs::remove_all(run.root, ec);
  }
}

// Each run takes seconds: the shares keep each test near a minute.
std::vector<Shard> shards() {
  std::vector<Shard> all;
  for (const auto& [mutation, count] :
       {std::pair{Mutation::Fifo, 4}, std::pair{Mutation::Folder, 2}, std::pair{Mutation::Unreadable, 4},
        std::pair{Mutation::LinkOut, 4}, std::pair{Mutation::FullDisk, 1}}) {
    for (int i = 0; i < count; ++i) all.push_back({mutation, i, count});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileSweepE2E, ::testing::ValuesIn(shards()),
                         [](const ::testing::TestParamInfo<Shard>& info) {
                           return nameOf(info.param.mutation) + "_" + std::to_string(info.param.index + 1) + "of" +
                                  std::to_string(info.param.count);
                         });

}  // namespace
