// Mistaken or hostile input to the program itself: each gets an error that says what is wrong.

#include <gtest/gtest.h>

#include <string>

#include "platform/fs/AppFolders.h"
#include "platform/web/WebCommandQueue.h"
#include "platform/web/WebContainerConfig.h"
#include "tests/peers/ChildProcess.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
namespace fs = std::filesystem;

// kuile with its standard error joined to its output, where these errors go.
std::vector<std::string> kuileArgs(const fs::path& config, const fs::path& home) {
  return {"/bin/sh", "-c",       "exec \"$0\" \"$@\" 2>&1", KUILE_PROGRAM, "--engine",    "headless",  "--web",
          KUILE_WWW, "--config", config.string(),           "--home",      home.string(), "--network", "off"};
}

TEST(AppStartErrorsE2E, AHomeThatIsNoWritableFolderEndsTheProgram) {
  kuile::test::TempHome home;
  const fs::path file = home.root() / "a-file";
  ASSERT_TRUE(platform::writeFileAtomically(file, std::string_view("x")));
  const std::pair<fs::path, std::string> cases[] = {
      {file, " is not a folder"},
      {file / "home", " cannot be made: " + file.string() + " is not a folder"},
  };
  for (const auto& [bad, why] : cases) {
    SCOPED_TRACE(bad);
    ChildProcess app(kuileArgs(fs::path(KUILE_WWW) / "config.xml", bad));
    ASSERT_TRUE(app.started());
    EXPECT_TRUE(app.waitForLine("kuile: the home folder " + bad.string() + why, 60s)) << app.output();
    EXPECT_EQ(app.wait(20s), 2) << app.output();
    EXPECT_EQ(app.output().find("[engine]"), std::string::npos) << app.output();
  }
}

// An option or setting given on purpose but empty or malformed is never taken as unset (that would
// run the app in the user's own data folder): the program ends before the app starts, naming it.
TEST(AppStartErrorsE2E, EmptyOrMalformedOptionsEndTheProgramNamingTheOption) {
  kuile::test::TempHome home;
  const fs::path libraryIsAFile = home.root() / "library-is-a-file";
  ASSERT_TRUE(platform::writeFileAtomically(libraryIsAFile / "Library", std::string_view("x")));
  // A link in the place of Library, to a folder that is not the app's: not followed.
  const fs::path libraryIsALink = home.root() / "library-is-a-link", outside = home.root() / "outside";
  ASSERT_TRUE(fs::create_directories(libraryIsALink) && fs::create_directories(outside));
  fs::create_symlink(outside, libraryIsALink / "Library");
  const std::string config = (fs::path(KUILE_WWW) / "config.xml").string();
  const std::vector<std::string> base = {
      "/bin/sh",  "-c",  "exec \"$0\" \"$@\" 2>&1", KUILE_PROGRAM, "--engine", "headless", "--web", KUILE_WWW,
      "--config", config};
  const std::string homeText = home.home().string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string says;
  } cases[] = {
      {{"--home", ""}, {}, "kuile: --home was given an empty value"},
      {{"--network", "on", "--home"}, {}, "kuile: --home needs a value"},
      {{"--network", "on"}, {{"KUILE_HOME", ""}}, "kuile: KUILE_HOME is set but empty"},
      {{"--home", homeText}, {{"KUILE_SHARED", ""}}, "kuile: KUILE_SHARED is set but empty"},
      {{"--home", homeText, "--start-page", ""}, {}, "kuile: --start-page was given an empty value"},
      {{"--home", homeText, "--config", ""}, {}, "kuile: --config was given an empty value"},
      {{"--home", homeText, "--network", "maybe"}, {}, "kuile: --network takes on or off"},
      {{"--home", homeText, "--network", "auto"}, {}, "kuile: --network takes on or off"},
      {{"--home", homeText, "--engine", "gtk"}, {}, "kuile: --engine takes desktop or headless"},
      {{"--home", libraryIsAFile.string()},
       {},
       "kuile: the home folder " + libraryIsAFile.string() + " has Library, which is not a folder"},
      {{"--home", libraryIsALink.string()},
       {},
       "kuile: the home folder " + libraryIsALink.string() +
           " has Library, which is a symbolic link; the app does not follow one inside its home"},
      {{"--home", "/proc/self"},
       {},
       "kuile: the home folder /proc/self is not writable: it is in the kernel's proc file system"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.says);
    ChildProcess app(args, c.env);
    ASSERT_TRUE(app.started());
    EXPECT_TRUE(app.waitForLine(c.says, 60s)) << app.output();
    EXPECT_EQ(app.wait(20s), 2) << app.output();
    EXPECT_EQ(app.output().find("[engine]"), std::string::npos) << app.output();
  }
  // Nothing was made in the home the cases named, nor where the link points.
  EXPECT_FALSE(fs::exists(home.home() / "Library"));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(AppStartErrorsE2E, ConfigurationProblemsAndAnOversizedCallAreNamed) {
  kuile::test::TempHome home;
  const fs::path config = home.root() / "config.xml";
  ASSERT_TRUE(
      platform::writeFileAtomically(config, std::string_view("<config><content src=\"index.html\"/>"
                                                             "<plugin name=\"App\" class=\"AppClass\" onload=\"true\"/>"
                                                             "<plugin name=\"Auth\" class=\"NoSuchPlugin\"/>"
                                                             "<plugin class=\"AuthManager\"/>"
                                                             "<plugin name=\"App\" class=\"SocialShare\"/></config>")));
  ChildProcess app(kuileArgs(config, home.home()));
  ASSERT_TRUE(app.started());
  // In the order of the entries.
  EXPECT_TRUE(app.waitForLine("plugin 'App' is configured twice (class 'AppClass', then 'SocialShare')", 60s))
      << app.output();
  EXPECT_TRUE(app.waitForLine("plugin 'Auth' names the class 'NoSuchPlugin', which no plugin has", 60s))
      << app.output();
  EXPECT_TRUE(app.waitForLine("a plugin entry without a name (class 'AuthManager') is left out", 60s)) << app.output();
  ASSERT_TRUE(app.waitForLine("[load] finished", 60s)) << app.output();

  const std::string args(platform::WebCommandQueue::kMaxMessageBytes + 1, ' ');
  ASSERT_TRUE(app.writeLine("call App loadUrl " + args + "[]"));
  const auto said = app.waitForLine("[console] call: the line is", 60s);
  ASSERT_TRUE(said) << app.output().substr(0, 4096);
  EXPECT_NE(said->find("over the page call limit of " + std::to_string(platform::WebCommandQueue::kMaxMessageBytes)),
            std::string::npos)
      << *said;

  // A line under the limit whose call is over it: the page's call is answered with the reason.
  const std::string justUnder = " [\"" + std::string(platform::WebCommandQueue::kMaxMessageBytes - 5, 'x') + "\"]";
  ASSERT_TRUE(app.writeLine("call App loadUrl" + justUnder));
  const auto answer = app.waitForLine("kuile.nativeResult(", 60s);
  ASSERT_TRUE(answer) << app.output().substr(0, 4096);
  EXPECT_NE(answer->find(R"("callbackId":"App1")"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("message":"page call too large)"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("status":"ERROR")"), std::string::npos) << *answer;
  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(20s), 0);
}

// What the console reads as a page call's arguments: an array it cannot read is named for what is
// wrong with it; names the page would send as bytes that are not text are answered by the app.
TEST(AppStartErrorsE2E, TheConsoleSaysWhatIsWrongWithACall) {
  kuile::test::TempHome home;
  ChildProcess app(kuileArgs(fs::path(KUILE_WWW) / "config.xml", home.home()));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine("[load] finished", 60s)) << app.output();
  const std::string head = "[console] call: the arguments are not a readable JSON array: ";
  const std::pair<std::string, std::string> arrays[] = {
      {"[\"a\xff\"]", "text that is not UTF-8 (at byte 3)"},
      {R"(["\ud800"])", "a lone surrogate (\\u escape without its pair)"},
      {"[1, 1e999]", "number out of range"},
      // One level less than a page call takes: the call itself is the level above.
      {std::string(65, '[') + std::string(65, ']'), "nesting too deep (at byte 64)"},
      {"[1,", "unexpected end of input"},
  };
  for (const auto& [args, says] : arrays) {
    ASSERT_TRUE(app.writeLine("call App loadUrl " + args));
    const auto line = app.waitForLine("[console] call:", 60s);
    ASSERT_TRUE(line) << app.output();
    EXPECT_EQ(line->rfind(head + says, 0), 0u) << *line;
  }
  ASSERT_TRUE(app.writeLine("call App loadUrl {}"));
  const auto notArray = app.waitForLine("[console] call:", 60s);
  ASSERT_TRUE(notArray);
  EXPECT_EQ(*notArray, "[console] call: arguments must be a JSON array");

  // A service or action that is not UTF-8 cannot be read by the app, and the call is answered so.
  for (const std::string line : {"call Ap\xffp loadUrl", "call App load\xc3("}) {
    ASSERT_TRUE(app.writeLine(line));
    const auto answer = app.waitForLine("kuile.nativeResult(", 60s);
    ASSERT_TRUE(answer) << app.output();
    EXPECT_NE(answer->find(R"("message":"page call is not JSON: text that is not UTF-8")"), std::string::npos)
        << *answer;
    EXPECT_NE(answer->find(R"("status":"ERROR")"), std::string::npos) << *answer;
  }
  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(20s), 0);
}

// Named on purpose, a configuration the container cannot take stops the program, as one it cannot
// read does: the app would answer every page call "unknown service".
TEST(AppStartErrorsE2E, AnOversizedConfigurationIsNamedAsSuch) {
  kuile::test::TempHome home;
  const fs::path config = home.root() / "config.xml";
  const std::string big = "<config>" + std::string(platform::WebContainerConfig::kMaxBytes, ' ') + "</config>";
  ASSERT_TRUE(platform::writeFileAtomically(config, big));
  ChildProcess app(kuileArgs(config, home.home()));
  ASSERT_TRUE(app.started());
  EXPECT_TRUE(app.waitForLine("kuile: --config: configuration file '" + config.string() + "' is " +
                                  std::to_string(big.size()) + " bytes, over the limit of " +
                                  std::to_string(platform::WebContainerConfig::kMaxBytes),
                              60s))
      << app.output();
  EXPECT_EQ(app.wait(20s), 2);
  EXPECT_EQ(app.output().find("[engine]"), std::string::npos) << app.output();
}

}  // namespace
