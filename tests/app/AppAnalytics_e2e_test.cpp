// kuile starts the analytics client at launch: its first session reaches the collector named in
// the app's settings, and is kept until the collector has acknowledged it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "analytics/KwdConfig.h"
#include "platform/sqlite/SharedDatabase.h"
#include "tests/peers/AnalyticsCollectorPeer.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeer.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::AnalyticsCollectorPeer;
using kuile::test::ChildProcess;
using kuile::test::HttpPeer;
using platform::Json;

TEST(AppAnalyticsE2E, LaunchStartsAnalyticsAndItsFirstSessionReachesTheCollector) {
  kuile::test::TempHome home;
  HttpPeer site;
  site.serveFolder(KUILE_WWW);
  AnalyticsCollectorPeer collector(KwdConfig::kDefaultRc4Key);
  ChildProcess app(
      {KUILE_PROGRAM, "--web", site.url(""), "--config", std::string(KUILE_WWW) + "/config.xml", "--home",
       home.home().string(), "--network", "on"},
      {{"KUILE_ANALYTICS_REPORT_URL", collector.reportUrl()}, {"KUILE_ANALYTICS_APP_KEY", "A1B2C3D4E5F6"}});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(collector.waitForUploads(1, 20s)) << app.output();
  const auto events = collector.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(*events[0].find("et"), Json(2));
  EXPECT_EQ(*events[0].find("ky"), Json("A1B2C3D4E5F6"));
  for (const auto& u : collector.uploads()) {
    EXPECT_EQ(u.path, AnalyticsCollectorPeer::kReportPath);
    EXPECT_TRUE(u.decoded.problems.empty());
  }
  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(20s), 0) << app.output();
}

// A loopback port nothing listens on: an upload there fails at once.
int refusingPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The app ends right after its page has loaded, while the launch's session is still on its way
// (its store work waited for the page; over Wi-Fi it is sent alone and stored when that fails):
// it is stored all the same, and no commit is cut by the end (no journal left for the next start).
TEST(AppAnalyticsE2E, AQuitRightAfterThePageLoadedStillStoresTheLaunchsSession) {
  kuile::test::TempHome home;
  const std::string url = "http://127.0.0.1:" + std::to_string(refusingPort()) + "/mstat/report";
  ChildProcess app(
      {KUILE_PROGRAM, "--engine", "headless", "--web", KUILE_WWW, "--home", home.home().string(), "--network", "on"},
      {{"KUILE_ANALYTICS_REPORT_URL", url}});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine("[load] finished", 20s)) << app.output();
  app.closeInput();
  ASSERT_EQ(app.wait(20s), 0) << app.output();

  const auto database = home.home() / "Documents" / platform::SharedDatabase::kAnalysisFileName;
  EXPECT_FALSE(std::filesystem::exists(database.string() + "-journal"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<Json> kinds;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "select content from events order by event_id", -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto event = Json::tryParse(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      kinds.push_back(event && event->find("et") ? *event->find("et") : Json());
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_EQ(kinds, std::vector<Json>{Json(2)});
}

// The system kills the app while its launch's session is on its way (sent alone over Wi-Fi, the
// collector holding its answer): the session was stored before it went, and the next start sends
// it. Each session reaches the collector once.
TEST(AppAnalyticsE2E, ASessionWhoseUploadAKillCutsOffIsSentByTheNextStart) {
  kuile::test::TempHome home;
  AnalyticsCollectorPeer collector(KwdConfig::kDefaultRc4Key);
  auto start = [&] {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{KUILE_PROGRAM, "--engine", "headless", "--web", KUILE_WWW, "--home",
                                 home.home().string(), "--network", "on"},
        kuile::test::ProcessEnv{{"KUILE_ANALYTICS_REPORT_URL", collector.reportUrl()}});
  };
  auto sessionsFrom = [&](size_t from) {
    const auto uploads = collector.uploads();
    size_t n = 0;
    for (size_t i = from; i < uploads.size(); ++i) {
      EXPECT_TRUE(uploads[i].decoded.problems.empty());
      if (const auto* events = uploads[i].decoded.events.asArray()) {
        for (const auto& e : *events) n += e.find("et") && *e.find("et") == Json(2) ? 1 : 0;
      }
    }
    return n;
  };
  collector.holdReplies();
  {
    auto app = start();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(collector.waitForUploads(1, 60s)) << app->output();
    ASSERT_EQ(sessionsFrom(0), 1u);
    ::kill(app->pid(), SIGKILL);
    EXPECT_EQ(app->wait(30s), -1);
  }
  collector.releaseReplies();

  const size_t before = collector.uploads().size();
  auto app = start();
  ASSERT_TRUE(app->started());
  // The killed run's session and this run's own.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sessionsFrom(before) < 2 && std::chrono::steady_clock::now() < deadline) {
    collector.waitForUploads(collector.uploads().size() + 1, 100ms);
  }
  ASSERT_EQ(sessionsFrom(before), 2u) << "the killed run's session was not sent\n" << app->output();
  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
  EXPECT_EQ(sessionsFrom(before), 2u);
}

}  // namespace
