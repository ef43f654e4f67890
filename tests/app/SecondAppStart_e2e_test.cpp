// The tests' second app as a person starts it by hand (README, "Sharing by hand"): whatever keeps it
// from starting is said on standard error, naming what is wrong, never an end with nothing said.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/AppFolders.h"
#include "tests/peers/ChildProcess.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
namespace fs = std::filesystem;

// Runs the second app once for each row of a table, with arguments or environment settings that
// must keep it from starting, then checks the line it reports and its exit status. The files made
// first are the obstacles that several rows point at, so they have to exist before any child
// starts. The children run one after another, each waited for before the next, and share the same
// temporary folders.
TEST(SecondAppStartE2E, CrossProcessEveryWayItCannotStartIsSaid) {
  kuile::test::TempHome home;
  // A plain file where a folder is wanted serves two kinds of failure: named directly it "is not a
  // folder", while as the parent in a-file/shared it makes creating the folder fail with "Not a
  // directory".
  const fs::path file = home.root() / "a-file";
  ASSERT_TRUE(platform::writeFileAtomically(file, std::string_view("x")));
  // A shared folder whose URL table cannot be written: its AppUrls is a file.
  const fs::path blocked = home.root() / "blocked-shared";
  ASSERT_TRUE(platform::writeFileAtomically(blocked / "AppUrls", std::string_view("x")));
  const std::string log = (home.root() / "messenger.log").string();
  // Nothing here creates no-such-folder, so this log cannot be opened, whereas the parent of the
  // other log exists.
  const std::string unwritableLog = (home.root() / "no-such-folder" / "messenger.log").string();
  const std::string otherHome = home.otherHome("second").string();
  struct Case {
    std::vector<std::string> args;
    kuile::test::ProcessEnv env;
    // Compared as a prefix, so a row may stop before text that can vary: the /proc/self row ends
    // at "is not writable: " and leaves the system's reason open.
    std::string says;  // the start of the line on standard error
    // 2 where a folder setting or an argument is refused, 1 where the command fails at its work,
    // writing the log or registering schemes.
    int status;
  } cases[] = {
      {{"messenger-serve", log, "60000", "1", "share:0"},
       {{"KUILE_SHARED", ""}},
       "kuile_second_app: KUILE_SHARED is set but empty; unset it for the default folder, or name one",
       2},
      {{"messenger-serve", log, "60000", "1", "share:0"},
       {{"KUILE_HOME", ""}},
       "kuile_second_app: KUILE_HOME is set but empty; unset it for the default folder, or name one",
       2},
      {{"messenger-serve", log, "60000", "1", "share:0"},
       {{"KUILE_SHARED", (file / "shared").string()}},
       "kuile_second_app: the shared folder " + (file / "shared").string() +
           " (KUILE_SHARED) cannot be made: " + (file / "shared").string() + ": Not a directory",
       2},
      {{"messenger-serve", log, "60000", "1", "share:0"},
       {{"KUILE_SHARED", file.string()}},
       "kuile_second_app: the shared folder " + file.string() + " (KUILE_SHARED) is not a folder",
       2},
      {{"url-can-open", "x://"},
       {{"KUILE_HOME", file.string()}},
       "kuile_second_app: the home folder " + file.string() + " (KUILE_HOME) is not a folder",
       2},
      {{"url-can-open", "x://"},
       {{"KUILE_SHARED", "/proc/self"}},
       "kuile_second_app: the shared folder /proc/self (KUILE_SHARED) is not writable: ",
       2},
      {{"messenger-serve", log, "60000"},
       {},
       "kuile_second_app messenger-serve: does not take the arguments '" + log +
           "' '60000'; its usage is in the header of tests/support/second_app/messenger_cmds.cpp",
       2},
      {{"messenger-serve", log, "soon", "1", "share:0"},
       {},
       "kuile_second_app messenger-serve: the timeout 'soon' is not a number of milliseconds",
       2},
      {{"messenger-serve", log, "60000", "1", "share"},
       {},
       "kuile_second_app messenger-serve: the step 'share' is not share:<error> or hold:<error>",
       2},
      {{"messenger-serve", unwritableLog, "60000", "1", "share:0"},
       {},
       "kuile_second_app messenger-serve: cannot write its log " + unwritableLog + ": No such file or directory",
       1},
      {{"messenger-serve", log, "60000", "1", "share:0"},
       {{"KUILE_SHARED", blocked.string()}},
       "kuile_second_app messenger-serve: cannot register the URL schemes ruz, mjyapi, mjyapiwallet, mjyhwq, "
       "mjyopensdkapiV2 of com.vornex.ruz: the table " +
           (blocked / "AppUrls" / "Schemes").string() + " cannot be written",
       1},
      {{"chat-serve", "1", "5"}, {}, "kuile_second_app chat-serve: does not take the arguments '1' '5'; its usage", 2},
      {{"url-register", "a/b", "x"}, {}, "kuile_second_app url-register: cannot register the URL schemes x of a/b", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    // The shell takes the app's path as $0 and the row's arguments as "$@", so each arrives whole.
    // 2>&1 joins standard error to standard output, and exec puts the app in the shell's place, so
    // the status awaited below is its own.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KUILE_SECOND_APP};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    kuile::test::ProcessEnv env{{"KUILE_HOME", otherHome}};
    for (const auto& setting : c.env) {
      // Removes the default before adding the row's value, so no name appears twice: a row with an
      // empty KUILE_HOME passes only that, while one setting KUILE_SHARED keeps the default home
      // as well.
      std::erase_if(env, [&](const auto& e) { return e.first == setting.first; });
      env.push_back(setting);
    }
    ChildProcess app(argv, env);
    ASSERT_TRUE(app.started());
    const auto line = app.waitForLine("kuile_second_app", 60s);
    // Stops the whole test, later rows included, since there is no line to compare; the two checks
    // below let the remaining rows run.
    ASSERT_TRUE(line) << app.output();
    EXPECT_TRUE(line->starts_with(c.says)) << *line;
    EXPECT_EQ(app.wait(60s), c.status) << app.output();
  }
}

}  // namespace
