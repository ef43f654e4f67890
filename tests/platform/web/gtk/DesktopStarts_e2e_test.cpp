// Many starts of the desktop engine at once, each loading the start page from the web folder: the
// machine is loaded by the starts themselves (several WebKit programs and their web processes at a
// time), which is when a start used to end now and then without its page finishing.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/ChildProcess.h"
#include "tests/support/TempHome.h"
#include "tests/support/XvfbDisplay.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;

TEST(DesktopStartsE2E, FiftyStartsUnderLoadEachFinishTheirPage) {
  kuile::test::TempHome home;
  kuile::test::XvfbDisplay xvfb;
  KUILE_REQUIRE_XVFB(xvfb);
  constexpr int kStarts = 50, kAtOnce = 8;
  const std::string page = "[load] finished file://" + std::string(KUILE_WWW) + "/index.html";
  int started = 0, finished = 0;
  while (started < kStarts) {
    std::vector<std::unique_ptr<ChildProcess>> apps;
    for (int i = 0; i < kAtOnce && started < kStarts; ++i, ++started) {
      kuile::test::ProcessEnv env{{"DISPLAY", xvfb.display()}};
      for (auto& e : kuile::test::XvfbDisplay::sandboxEnv()) env.push_back(e);
      const auto appHome = home.otherHome("start-" + std::to_string(started));
      apps.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{KUILE_PROGRAM, "--engine", "desktop", "--web", KUILE_WWW, "--home", appHome.string(),
                                   "--network", "on"},
          env));
      ASSERT_TRUE(apps.back()->started());
    }
    for (auto& app : apps) {
      const bool done = app->waitForLine(page, 120s).has_value();
      EXPECT_TRUE(done) << app->output();
      finished += done;
    }
  }
  EXPECT_EQ(finished, kStarts);
}

}  // namespace
