// An event sent alone is kept until its upload is acknowledged: one whose upload the app's end cuts
// off, or that is under way when the process is killed, is sent at the next start, and one the
// collector acknowledged is not sent again. An event still on the client's task queue as the end
// begins is handed on and sent at the next start too. Each run is a child process of this test program on the
// same home, driven line by line; the collector holds the cut-off upload unanswered.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "analytics/Kwd.h"
#include "analytics/Kwd4Ydz.h"
#include "analytics/Kwd4YdzConfig.h"
#include "analytics/Kwd4YdzDispatcher.h"
#include "platform/app/Application.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/analytics/AnalyticsFixture.h"
#include "tests/peers/AnalyticsCollectorPeer.h"
#include "tests/peers/ChildProcess.h"

namespace kuile::test {
namespace {

using namespace std::chrono_literals;
using platform::Json;

constexpr const char* kChildBuild = "KUILE_CUTOFF_CHILD_BUILD";
constexpr const char* kChildReportUrl = "KUILE_CUTOFF_CHILD_REPORT_URL";

struct CutOff {
  const char* build;   // "full" or "open-platform"
  const char* ending;  // "end": the app's end, then the process ends; "kill": SIGKILL
};

void PrintTo(const CutOff& c, std::ostream* os) { *os << c.build << " " << c.ending; }

bool isFull(const CutOff& c) { return std::string(c.build) == "full"; }

class AnalyticsUploadCutOffE2E : public AnalyticsTest, public ::testing::WithParamInterface<CutOff> {
 protected:
  std::unique_ptr<ChildProcess> startRun() const {
    const bool full = isFull(GetParam());
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/proc/self/exe", "--gtest_filter=AnalyticsUploadCutOffChild.Runs"},
        std::vector<std::pair<std::string, std::string>>{
            {kChildBuild, GetParam().build},
            {kChildReportUrl, full ? collector_.reportUrl() : collector_.openPlatformUrl()}});
  }

  // The events of the uploads from the `from`th on whose `key` is `value`.
  size_t countFrom(size_t from, const char* key, const Json& value) const {
    size_t n = 0;
    const auto uploads = collector_.uploads();
    for (size_t i = from; i < uploads.size(); ++i) {
      EXPECT_TRUE(uploads[i].decoded.problems.empty());
      const auto* events = uploads[i].decoded.events.asArray();
      if (events == nullptr) continue;
      n += static_cast<size_t>(std::count_if(events->begin(), events->end(),
                                             [&](const Json& e) { return e.find(key) && *e.find(key) == value; }));
    }
    return n;
  }

  AnalyticsCollectorPeer collector_{isFull(GetParam()) ? KwdConfig::kDefaultRc4Key : Kwd4YdzConfig::kDefaultRc4Key};
};

TEST_P(AnalyticsUploadCutOffE2E, AnEventWhoseUploadIsCutOffIsSentAtTheNextStart) {
  const CutOff c = GetParam();
  {
    auto run = startRun();
    ASSERT_TRUE(run->started());
    // The launch's session goes alone and is acknowledged.
    ASSERT_TRUE(run->writeLine("start"));
    ASSERT_TRUE(run->waitForLine("[child] started", 60s)) << run->output();
    const size_t acknowledged = collector_.uploads().size();
    ASSERT_EQ(countFrom(0, "et", Json(2)), 1u);
    // The next event's upload reaches the collector, which does not answer.
    collector_.holdReplies();
    ASSERT_TRUE(run->writeLine("track cut-off"));
    ASSERT_TRUE(collector_.waitForUploads(acknowledged + 1, 60s)) << run->output();
    ASSERT_EQ(countFrom(acknowledged, "ei", Json("cut-off")), 1u);
    const bool end = std::string(c.ending) == "end";
    if (end) {
      // One more event waits on the client's busy task queue as the end begins: the end hands it on.
      ASSERT_TRUE(run->writeLine("track-behind-busy-queue late"));
      ASSERT_TRUE(run->waitForLine("[child] tracked", 60s)) << run->output();
      // The upload waits far longer (its time-out is a minute): the end does not wait for it.
      ASSERT_TRUE(run->writeLine("end"));
      EXPECT_EQ(run->wait(30s), 0) << "the end waited for the upload\n" << run->output();
    } else {
      ::kill(run->pid(), SIGKILL);
      EXPECT_EQ(run->wait(30s), -1) << run->output();
    }
  }
  collector_.releaseReplies();

  const size_t before = collector_.uploads().size();
  auto next = startRun();
  ASSERT_TRUE(next->started());
  ASSERT_TRUE(next->writeLine("start"));
  ASSERT_TRUE(next->waitForLine("[child] started", 60s)) << next->output();
  ASSERT_TRUE(next->writeLine("quit"));
  EXPECT_EQ(next->wait(30s), 0) << next->output();
  EXPECT_EQ(countFrom(before, "ei", Json("cut-off")), 1u) << "the cut-off event is not sent once at the next start";
  if (std::string(c.ending) == "end") {
    EXPECT_EQ(countFrom(before, "ei", Json("late")), 1u) << "the event waiting as the end began is not sent once";
  }
  // The first run's session was acknowledged: only the new run's own goes.
  EXPECT_EQ(countFrom(before, "et", Json(2)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Runs, AnalyticsUploadCutOffE2E,
                         ::testing::Values(CutOff{"open-platform", "end"}, CutOff{"open-platform", "kill"},
                                           CutOff{"full", "end"}, CutOff{"full", "kill"}),
                         [](const ::testing::TestParamInfo<CutOff>& info) {
                           return std::string(isFull(info.param) ? "Full" : "OpenPlatform") +
                                  (std::string(info.param.ending) == "end" ? "AppsEnd" : "Killed");
                         });

// One line of standard input, waiting at most `limit` for it; nullopt at its end or past the limit.
std::optional<std::string> readLine(std::chrono::milliseconds limit) {
  std::string line;
  char c = 0;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0 || ::read(0, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

void say(const std::string& line) { std::cout << "[child] " << line << std::endl; }

// Runs only as the child of the test above: one run of the app with the client of one build, on
// Wi-Fi (smart reporting sends each event at once), taking its steps from standard input.
TEST(AnalyticsUploadCutOffChild, Runs) {
  const char* build = std::getenv(kChildBuild);
  if (build == nullptr) GTEST_SKIP() << "runs as a child process only";
  const bool full = std::string(build) == "full";
  platform::setNetworkInterfacesForTesting(
      std::vector<platform::NetworkInterface>{{"lo", true, true, 0x0100007f, {}, {}}});
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
  KwdHelper::getInstance().setEnvForTesting(fixedEnv());
  const std::string url = std::getenv(kChildReportUrl);
  KwdConfig::getInstance().setAutoExceptionCaught(false);
  KwdConfig::getInstance().setStatReportURL(url);
  KwdConfig::getInstance().setUploadTimeoutSeconds(60);
  Kwd4YdzConfig::getInstance().setStatReportURL(url);
  Kwd4YdzConfig::getInstance().setUploadTimeoutSeconds(60);
  auto settle = [full] {
    for (int round = 0; round < 4; ++round) {
      if (full) {
        Kwd::getInstance().getTaskQueue()->sync([] {});
        KwdDispatcher::getInstance().queue()->sync([] {});
        KwdStore::getInstance().queue()->sync([] {});
      } else {
        Kwd4Ydz::getInstance().getTaskQueue()->sync([] {});
        Kwd4YdzDispatcher::getInstance().queue()->sync([] {});
        Kwd4Ydz::getInstance().store()->queue()->sync([] {});
      }
    }
  };
  auto track = [full](const std::string& id) {
    if (full) {
      Kwd::trackCustomEvent(id, {});
    } else {
      Kwd4Ydz::trackCustomEvent(id, {});
    }
  };
  while (const auto line = readLine(60s)) {
    if (*line == "start") {
      if (full) {
        Kwd::startWithAppkey(std::string("K7Q2M9X4B1ZP"));
      } else {
        Kwd4Ydz::startWithAppkey(std::string("Iydz1101"));
      }
      settle();
      say("started");
    } else if (line->starts_with("track ")) {
      track(line->substr(6));
      say("tracked");
    } else if (line->starts_with("track-behind-busy-queue ")) {
      // The task queue is busy until the app's end has begun (its first step ends the uploads), or
      // for 20 s at most: the event waits behind that work.
      const auto& queue = full ? Kwd::getInstance().getTaskQueue() : Kwd4Ydz::getInstance().getTaskQueue();
      queue->async([full] {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (
            !(full ? KwdDispatcher::getInstance().uploadsEnded() : Kwd4YdzDispatcher::getInstance().uploadsEnded()) &&
            std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(1ms);
        }
      });
      track(line->substr(std::string_view("track-behind-busy-queue ").size()));
      say("tracked");
    } else if (*line == "end") {
      // What the app's end does for the clients, then the process ends as kuile's does.
      platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillTerminateNotification);
      platform::exitProcess(::testing::Test::HasFailure() ? 1 : 0);
    } else if (*line == "quit") {
      settle();
      platform::exitProcess(::testing::Test::HasFailure() ? 1 : 0);
    }
  }
  std::_Exit(4);  // no step came
}

}  // namespace
}  // namespace kuile::test
