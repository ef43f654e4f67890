// kuile and the files and folders it keeps its state in, as a person's machine has them: it removes
// only what it made and changes no folder it found; no file in its way (a FIFO in a file's place)
// makes it wait; and whatever keeps it from reading or writing one (a file where its shared folder
// was, a folder without access, a full disk) is said with the path and the system's reason.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/peers/ChildProcess.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/peers/login_server/SignInScript.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
using kuile::test::ProcessEnv;
namespace fs = std::filesystem;

constexpr uint32_t kAppId = 2000000001;
constexpr uint32_t kUin = 20002;

struct Ended {
  std::optional<int> status;  // -1 for a signal; none when it did not end in time
  std::string output;         // standard output and error together
};

// kuile with `lines` on its console, then the end of its input: each line settles before the next
// (a sign-in waits for its answer), and the end of input ends the app. `prefix` runs it (a mount
// namespace, fewer rights); `folder` is where it starts.
Ended run(const std::vector<std::string>& args, const ProcessEnv& env = {}, const std::vector<std::string>& lines = {},
          const std::vector<std::string>& prefix = {}, const fs::path& folder = {}) {
  std::vector<std::string> argv = prefix;
  for (const std::string& a :
       {std::string("/bin/sh"), std::string("-c"), std::string("cd \"$0\" && exec \"$@\" 2>&1"),
        folder.empty() ? std::string("/") : folder.string(), std::string(KUILE_PROGRAM), std::string("--engine"),
        std::string("headless"), std::string("--web"), std::string(KUILE_WWW)}) {
    argv.push_back(a);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess app(argv, env);
  if (!app.started()) return {};
  for (const auto& line : lines) app.writeLine(line);
  app.closeInput();
  Ended r;
  r.status = app.wait(90s);
  (void)app.waitForLine("\x01 never printed", 1s);  // everything it wrote before it ended
  r.output = app.output();
  return r;
}

void expectSays(const Ended& r, const std::vector<std::string>& lines) {
  for (const auto& line : lines) EXPECT_NE(r.output.find(line), std::string::npos) << "expected: " << line;
}

// A login server that signs account 20002 in at once, and the app's settings to reach it.
class WithLoginServer {
 public:
  WithLoginServer() : server_(kuile::test::LoginServerPeer::forTheApp()) {
    server_.addAccount(kuile::test::LoginTestAccount::withPassword(kUin, "pw"));
    kuile::test::installSignInScript(server_, {kAppId, "lskey-of-20002", false, false});
  }
  ProcessEnv env(ProcessEnv more) const {
    more.emplace_back("KUILE_LOGIN_APP_ID", std::to_string(kAppId));
    return server_.appEnv(std::move(more));
  }
  static constexpr const char* kSignIn = R"(call Auth login ["20002","pw"])";

 private:
  kuile::test::LoginServerPeer server_;
};

class AppFilesE2E : public ::testing::Test {
 protected:
  // Folders of the test's own beside the TempHome's: what is made here on purpose (wide modes, a
  // FIFO) is no file of the app's.
  fs::path folder(const std::string& name) {
    const fs::path p = home_.root() / name;
    EXPECT_TRUE(fs::create_directories(p));
    return p;
  }
  kuile::test::TempHome home_;
};

// A home the user chose, with their own tmp/notes.txt and a Documents at 0755: both stay as they
// were after a run. With tmp a link to another folder, the start refuses it, naming it, and nothing
// there is touched.
TEST_F(AppFilesE2E, TheAppRemovesOnlyWhatItMadeAndChangesNoFolderItFound) {
  const fs::path chosen = folder("chosen");
  ASSERT_TRUE(fs::create_directories(chosen / "tmp") && fs::create_directories(chosen / "Documents"));
  ASSERT_EQ(::chmod((chosen / "Documents").c_str(), 0755), 0);
  std::ofstream(chosen / "tmp" / "notes.txt") << "the user's notes";
  const ProcessEnv env{{"KUILE_SHARED", home_.shared().string()}};
  const Ended first = run({"--home", chosen.string()}, env);
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(fs::exists(chosen / "tmp" / "notes.txt"));
  EXPECT_EQ(kuile::test::modeOf(chosen / "Documents"), 0755u);

  const fs::path elsewhere = folder("elsewhere");
  std::ofstream(elsewhere / "someone's") << "x";
  fs::remove_all(chosen / "tmp");
  fs::create_directory_symlink(elsewhere, chosen / "tmp");
  const Ended second = run({"--home", chosen.string()}, env);
  EXPECT_EQ(second.status, 2) << second.output;
  EXPECT_NE(second.output.find("the home folder " + chosen.string() +
                               " has tmp, which is a symbolic link; the app does not follow one inside its home"),
            std::string::npos)
      << second.output;
  EXPECT_TRUE(fs::exists(elsewhere / "someone's"));
}

// A FIFO where the app reads or locks a file at its start: the app names each and goes on, and its
// input's end still ends it.
TEST_F(AppFilesE2E, NoFileInAFilesPlaceMakesTheAppWait) {
  const fs::path root = folder("fifos");
  const fs::path home = root / "home", shared = root / "shared";
  const std::vector<fs::path> fifos = {
      home / "Library" / "Preferences" / "com.vornex.tolvadex.plist",
      shared / "AppUrls" / "Schemes",
      shared / "Pasteboards" / "n-lumo_register.pb",
      shared / "device" / "vendor" / "com.vornex",
      shared / "MessengerBridge" / "com.vornex.ruz.api.registerAppPlugin.lock",
  };
  for (const fs::path& f : fifos) {
    ASSERT_TRUE(fs::create_directories(f.parent_path()));
    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
  }
  const Ended r = run({"--home", home.string()}, {{"KUILE_SHARED", shared.string()}});
  ASSERT_TRUE(r.status) << "the app waited\n" << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  for (const fs::path& f : fifos) {
    EXPECT_NE(r.output.find(f.string() + ": it is a FIFO, not a regular file"), std::string::npos) << f << r.output;
  }
  expectSays(r, {"app URLs: the scheme table " + fifos[1].string() + " was not written"});
}

// The shared folder replaced by a file while the app runs, then a sign-in: what cannot be read or
// written there is said naming the file that took the folder's place and the system's reason.
TEST_F(AppFilesE2E, ASharedFolderReplacedByAFileIsNamedWithTheReason) {
  WithLoginServer server;
  const fs::path root = folder("replaced");
  const fs::path shared = root / "shared";
  ChildProcess app({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KUILE_PROGRAM, "--engine", "headless", "--web",
                    KUILE_WWW, "--network", "on", "--home", (root / "home").string()},
                   server.env({{"KUILE_SHARED", shared.string()}}));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine("[load] finished", 60s)) << app.output();
  fs::rename(shared, root / "away");
  std::ofstream(shared) << "a file where the shared folder was";
  ASSERT_TRUE(app.writeLine(WithLoginServer::kSignIn));
  app.closeInput();
  ASSERT_EQ(app.wait(90s), 0) << app.output();
  (void)app.waitForLine("\x01 never printed", 1s);
  const std::string reason = shared.string() + " is not a folder (Not a directory)";
  EXPECT_NE(app.output().find("cannot read " + (shared / "Keychain" / "items").string() + ": " + reason),
            std::string::npos)
      << app.output();
  EXPECT_NE(app.output().find("cannot use the folder " + (shared / "Pasteboards").string() + ": " + reason),
            std::string::npos)
      << app.output();
}

// The rights of a person who is not root, for a run of kuile: as root, the override of file modes is
// given up (a folder of mode 0 cannot be entered); as anyone else the modes hold already. None where
// that cannot be done here.
std::optional<std::vector<std::string>> withoutOverride() {
  if (::geteuid() != 0) return std::vector<std::string>{};
  const auto setpriv = kuile::test::findProgram("setpriv");
  if (!setpriv) return std::nullopt;
  std::vector<std::string> prefix = {*setpriv, "--bounding-set=-dac_override,-dac_read_search", "--"};
  auto probe = prefix;
  probe.push_back("/bin/true");
  if (kuile::test::runProcess(probe) != 0) return std::nullopt;
  return prefix;
}

// The home's Library without access to its owner: the start stops, saying so; taken away while the
// app runs, a sign-in's store commit names the folder and the system's reason, not "gone".
TEST_F(AppFilesE2E, ALibraryWithoutAccessIsNamedWithTheReason) {
  const auto prefix = withoutOverride();
  if (!prefix) GTEST_SKIP() << "no way here to run the app without root's override of file modes";
  WithLoginServer server;
  const fs::path root = folder("closed");
  const fs::path home = root / "home", library = home / "Library";
  ASSERT_TRUE(fs::create_directories(library));
  ASSERT_EQ(::chmod(library.c_str(), 0), 0);
  const Ended start = run({"--home", home.string()}, {{"KUILE_SHARED", (root / "shared").string()}}, {}, *prefix);
  EXPECT_EQ(start.status, 2) << start.output;
  expectSays(start,
             {"kuile: the home folder " + home.string() + " has Library, which is not writable: Permission denied"});
  ASSERT_EQ(::chmod(library.c_str(), 0700), 0);

  std::vector<std::string> argv = *prefix;
  for (const std::string& a :
       {std::string("/bin/sh"), std::string("-c"), std::string("exec \"$0\" \"$@\" 2>&1"), std::string(KUILE_PROGRAM),
        std::string("--engine"), std::string("headless"), std::string("--web"), std::string(KUILE_WWW),
        std::string("--network"), std::string("on"), std::string("--home"), home.string()}) {
    argv.push_back(a);
  }
  ChildProcess app(argv, server.env({{"KUILE_SHARED", (root / "shared").string()}}));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine("[load] finished", 60s)) << app.output();
  ASSERT_EQ(::chmod(library.c_str(), 0), 0);
  ASSERT_TRUE(app.writeLine(WithLoginServer::kSignIn));
  app.closeInput();
  const auto status = app.wait(90s);
  (void)app.waitForLine("\x01 never printed", 1s);
  ::chmod(library.c_str(), 0700);
  ASSERT_EQ(status, 0) << app.output();
  const std::string conf = (library / "SorvelConf").string();
  EXPECT_NE(app.output().find("cannot use the folder " + conf + ": Permission denied"), std::string::npos)
      << app.output();
  EXPECT_NE(app.output().find("store folder " + conf + " cannot be used: Permission denied"), std::string::npos)
      << app.output();
  EXPECT_EQ(app.output().find("is gone"), std::string::npos) << app.output();
}

// The home and the shared folder on a disk with no space left (a small file system of the run's
// own, filled before the start): every write that fails says "No space left on device" with its
// path, the store commit of a sign-in among them, and the scheme table says it was not written.
TEST_F(AppFilesE2E, AFullDiskIsNamedWithEachFileItKeepsFromBeingWritten) {
  const auto unshare = kuile::test::findProgram("unshare");
  const fs::path disk = folder("disk");
  // A mount namespace of the run's own, with a 64 KiB file system over `disk`, filled up.
  const std::vector<std::string> full = {
      unshare.value_or("unshare"),
      "-rm",
      "/bin/sh",
      "-c",
      "mount -t tmpfs -o size=64k tmpfs \"$0\" && mkdir \"$0/home\" \"$0/shared\" && "
      "(head -c 1048576 /dev/zero > \"$0/filler\" 2>/dev/null; exec \"$@\")",
      disk.string()};
  auto probe = full;
  probe.push_back("/bin/true");
  if (!unshare || kuile::test::runProcess(probe) != 0) {
    GTEST_SKIP() << "no mount namespace of our own here to make a full disk";
  }
  WithLoginServer server;
  const Ended r = run({"--home", (disk / "home").string(), "--network", "on"},
                      server.env({{"KUILE_SHARED", (disk / "shared").string()}}), {WithLoginServer::kSignIn}, full);
  ASSERT_TRUE(r.status) << "the app did not end\n" << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string conf = (disk / "home" / "Library" / "SorvelConf").string();
  const std::string schemes = (disk / "shared" / "AppUrls" / "Schemes").string();
  expectSays(r, {"cannot write " + schemes + ": No space left on device",
                 "app URLs: the scheme table " + schemes + " was not written",
                 "cannot write " + (disk / "home" / "Library" / "Preferences").string()});
  const std::string commit = "store commit in " + conf + " failed: " + conf + "/";
  const auto at = r.output.find(commit);
  ASSERT_NE(at, std::string::npos) << r.output;
  const std::string line = r.output.substr(at, r.output.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with(": No space left on device")) << line;
}

// A relative XDG_DATA_HOME or HOME is passed over, as the XDG rule has it, and said, with the folder
// the state goes to: a start from another folder finds the same state.
TEST_F(AppFilesE2E, ARelativeDataFolderVariableIsPassedOverAndSaid) {
  const fs::path user = folder("user"), tmp = folder("tmpdir");
  struct Case {
    std::string what, value;
    std::vector<std::string> others;  // the other variables, as NAME=value
    fs::path state;
  } cases[] = {
      {"XDG_DATA_HOME", "data", {"HOME=" + user.string()}, user / ".local" / "share" / "kuile"},
      {"HOME", "user", {"TMPDIR=" + tmp.string()}, tmp / "kuile"},
  };
  const auto env = kuile::test::findProgram("env");
  ASSERT_TRUE(env);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> prefix = {*env, "-u",   "KUILE_HOME",          "-u", "KUILE_SHARED", "-u", "XDG_DATA_HOME",
                                       "-u", "HOME", c.what + "=" + c.value};
    prefix.insert(prefix.end(), c.others.begin(), c.others.end());
    for (const std::string& from : {"first", "second"}) {
      const fs::path start = folder(c.what + "-" + from);
      const Ended r = run({}, {}, {}, prefix, start);
      EXPECT_EQ(r.status, 0) << r.output;
      expectSays(r, {"kuile: " + c.what + "=\"" + c.value +
                     "\" is a relative path, so it is ignored; the app's state is kept in " + c.state.string()});
      EXPECT_TRUE(fs::is_empty(start)) << "state left in the folder it started from";
    }
    EXPECT_TRUE(fs::is_directory(c.state / "home" / "Library")) << c.state;
    fs::remove_all(c.state);
  }
}

}  // namespace
