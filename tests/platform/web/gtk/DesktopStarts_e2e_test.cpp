// Many starts of the desktop engine at once, each loading the start page from the web folder: the
// machine is loaded by the starts themselves (several WebKit programs and their web processes at a
// time), which is when a start used to end now and then without its page finishing. As many start
// at once as the test has processors (2 to 8; a start is three processes, so that keeps them all
// busy): more at once on fewer processors only wait their turn, and took the test past its limit.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/ChildProcess.h"
#include "tests/support/Processors.h"
#include "tests/support/TempHome.h"
#include "tests/support/XvfbDisplay.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;

int startsAtOnce() { return static_cast<int>(std::clamp(kuile::test::processorsAvailable(), 2u, 8u)); }

// taskset narrows what a test may run on (as CI's 2 processors do): the starts at once follow that,
// not the machine's count. Each case narrows a thread of its own, so the test keeps its processors.
TEST(DesktopStartsE2E, TheStartsAtOnceFollowTheProcessorsTheTestWasGiven) {
  cpu_set_t given;
  CPU_ZERO(&given);
  ASSERT_EQ(sched_getaffinity(0, sizeof given, &given), 0) << std::strerror(errno);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &given)) cpus.push_back(cpu);
  struct Case {
    unsigned processors;
    int atOnce;
  };
  for (const Case c : {Case{1, 2}, Case{2, 2}, Case{3, 3}, Case{9, 8}}) {
    if (c.processors > cpus.size()) continue;
    int narrowed = -1, atOnce = 0;
    unsigned seen = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (unsigned i = 0; i < c.processors; ++i) CPU_SET(cpus[i], &some);
      narrowed = sched_setaffinity(0, sizeof some, &some) == 0 ? 0 : errno;
      seen = kuile::test::processorsAvailable();
      atOnce = startsAtOnce();
    }).join();
    ASSERT_EQ(narrowed, 0) << std::strerror(narrowed);
    EXPECT_EQ(seen, c.processors) << c.processors << " processors";
    EXPECT_EQ(atOnce, c.atOnce) << c.processors << " processors";
  }
}

TEST(DesktopStartsE2E, FiftyStartsUnderLoadEachFinishTheirPage) {
  kuile::test::TempHome home;
  kuile::test::XvfbDisplay xvfb;
  KUILE_REQUIRE_XVFB(xvfb);
  constexpr int kStarts = 50;
  const int atOnce = startsAtOnce();
  const std::string page = "[load] finished file://" + std::string(KUILE_WWW) + "/index.html";
  int started = 0, finished = 0;
  while (started < kStarts) {
    std::vector<std::unique_ptr<ChildProcess>> apps;
    for (int i = 0; i < atOnce && started < kStarts; ++i, ++started) {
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
