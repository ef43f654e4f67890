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
  for (const fs::path& bad : {file, file / "home"}) {
    SCOPED_TRACE(bad);
    ChildProcess app(kuileArgs(fs::path(KUILE_WWW) / "config.xml", bad));
    ASSERT_TRUE(app.started());
    EXPECT_TRUE(app.waitForLine("kuile: the home folder " + bad.string() + " is not a folder", 60s)) << app.output();
    EXPECT_EQ(app.wait(20s), 2) << app.output();
    EXPECT_EQ(app.output().find("[engine]"), std::string::npos) << app.output();
  }
}

TEST(AppStartErrorsE2E, ConfigurationProblemsAndAnOversizedCallAreNamed) {
  kuile::test::TempHome home;
  const fs::path config = home.root() / "config.xml";
  ASSERT_TRUE(
      platform::writeFileAtomically(config, std::string_view("<config><content src=\"index.html\"/>"
                                                             "<plugin name=\"App\" class=\"AppClass\" onload=\"true\"/>"
                                                             "<plugin name=\"Auth\" class=\"NoSuchPlugin\"/>"
                                                             "<plugin name=\"App\" class=\"SocialShare\"/></config>")));
  ChildProcess app(kuileArgs(config, home.home()));
  ASSERT_TRUE(app.started());
  // In the order of the entries.
  EXPECT_TRUE(app.waitForLine("plugin 'App' is configured twice (class 'AppClass', then 'SocialShare')", 60s))
      << app.output();
  EXPECT_TRUE(app.waitForLine("plugin 'Auth' names the class 'NoSuchPlugin', which no plugin has", 60s))
      << app.output();
  ASSERT_TRUE(app.waitForLine("[load] finished", 60s)) << app.output();

  const std::string args(platform::WebCommandQueue::kMaxMessageBytes + 1, ' ');
  ASSERT_TRUE(app.writeLine("call App loadUrl " + args + "[]"));
  const auto said = app.waitForLine("[console] call: the line is", 60s);
  ASSERT_TRUE(said) << app.output().substr(0, 4096);
  EXPECT_NE(said->find("over the page call limit of " + std::to_string(platform::WebCommandQueue::kMaxMessageBytes)),
            std::string::npos)
      << *said;
  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(20s), 0);
}

TEST(AppStartErrorsE2E, AnOversizedConfigurationIsNamedAsSuch) {
  kuile::test::TempHome home;
  const fs::path config = home.root() / "config.xml";
  const std::string big = "<config>" + std::string(platform::WebContainerConfig::kMaxBytes, ' ') + "</config>";
  ASSERT_TRUE(platform::writeFileAtomically(config, big));
  ChildProcess app(kuileArgs(config, home.home()));
  ASSERT_TRUE(app.started());
  EXPECT_TRUE(
      app.waitForLine("bytes, over the limit of " + std::to_string(platform::WebContainerConfig::kMaxBytes), 60s))
      << app.output();
  EXPECT_EQ(app.output().find("could not be read"), std::string::npos);
  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(20s), 0);
}

}  // namespace
