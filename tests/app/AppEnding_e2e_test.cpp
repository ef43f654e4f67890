// Every way kuile ends runs the app's one ending: the queues finish what a sign-in handed them and
// the stores commit what they keep. A second sign-in on the stored ticket in one run stores the same
// tickets at a new time, a refresh the stores keep for the end: it is on disk once the process is
// gone, whichever way it went, and the next start signs in on those stores. (The window closed is
// the desktop's: tests/platform/web/gtk/DesktopEnding_e2e_test.cpp.)

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/FileProcessLogReport.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/app/StandardOutput.h"
#include "platform/json/Json.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/peers/SlowLookup.h"
#include "tests/peers/login_server/SignInScript.h"
#include "tests/support/FileStamps.h"
#include "tests/support/TempHome.h"
#include "tests/support/login/LastLoginTime.h"
#include "tests/support/login/ProcessReport.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
namespace fs = std::filesystem;

constexpr uint32_t kUin = 30003;
const std::string kAccount = std::to_string(kUin);
const std::string kPassword = "Ending-pw-7";
constexpr uint32_t kAppId = 2000000003;

struct Ending {
  std::string name;
  std::function<void(ChildProcess&)> end;
  int status;
};

void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

const Ending kQuit{"quit", [](ChildProcess& app) { app.writeLine("quit"); }, 0};

class AppEnding : public ::testing::Test {
 protected:
  explicit AppEnding(std::unique_ptr<kuile::test::LoginServerPeer> server =
                         std::make_unique<kuile::test::LoginServerPeer>(kuile::test::LoginServerPeer::forTheApp()))
      : ownServer_(std::move(server)), server(*ownServer_) {}

  void SetUp() override {
    server.addAccount(kuile::test::LoginTestAccount::withPassword(kUin, kPassword));
    kuile::test::installSignInScript(server, {kAppId, "lskey-of-30003", false, false});
    // A sign-in on the stored ticket gets the same tickets again: the stores write them at a new
    // time only, a refresh they keep for a later commit or the end.
    server.setReissueTickets(true);
  }

  std::unique_ptr<ChildProcess> start(kuile::test::ProcessEnv env = {}) {
    env = server.appEnv(std::move(env));
    env.emplace_back("KUILE_LOGIN_APP_ID", std::to_string(kAppId));
    return std::make_unique<ChildProcess>(std::vector<std::string>{KUILE_PROGRAM, "--engine", "headless", "--home",
                                                                   home.home().string(), "--network", "on"},
                                          env);
  }

  // The page signs in (with the password, else on the stored ticket) and hears the success.
  static void signIn(ChildProcess& app, const std::optional<std::string>& password) {
    platform::Json::Array args{platform::Json(kAccount)};
    if (password) args.emplace_back(*password);
    ASSERT_TRUE(app.writeLine("call Auth login " + platform::Json(args).dump()));
    ASSERT_TRUE(app.waitForLine("login success", 60s)) << app.output();
  }

  // One run: the sign-ins, then the app ends as `ending` says right after the page heard the last.
  void run(const std::vector<std::optional<std::string>>& passwords, const Ending& ending) {
    SCOPED_TRACE(ending.name);
    auto app = start();
    ASSERT_TRUE(app->started());
    for (std::size_t i = 0; i < passwords.size(); ++i) {
      // A second later: the refresh's time differs from the sign-in's before it.
      if (i > 0) std::this_thread::sleep_for(1100ms);
      lastBegan = std::time(nullptr);
      signIn(*app, passwords[i]);
    }
    if (passwords.size() > 1) {
      // The last sign-in's time is kept, not written: what its callback settled has had its time.
      std::this_thread::sleep_for(500ms);
      const auto onDisk = kuile::test::lastLoginTime(store(sorvel::SorvelPlatformInfo::kConfigFileName));
      ASSERT_TRUE(onDisk && *onDisk < lastBegan) << "the refresh was written before the end";
    }
    ending.end(*app);
    EXPECT_EQ(app->wait(60s), ending.status) << app->output();
  }

  fs::path store(const char* name) const { return home.home() / "Library" / "SorvelConf" / name; }

  kuile::test::TempHome home;
  std::unique_ptr<kuile::test::LoginServerPeer> ownServer_;
  kuile::test::LoginServerPeer& server;
  std::time_t lastBegan = 0;  // when the last sign-in of a run began
};

class AppEndingE2E : public AppEnding, public ::testing::WithParamInterface<Ending> {};

TEST_P(AppEndingE2E, ASignInsStoresAndTheRefreshKeptForTheEndAreOnDiskAfterIt) {
  // The first sign-in's tickets: they must last, and land before the process goes.
  run({kPassword}, GetParam());
  ASSERT_TRUE(kuile::test::fileStamp(store(sorvel::SorvelPlatformInfo::kSigFileName)))
      << "the sign-in's tickets are not on disk";
  // Twice on the stored ticket: the second stores nothing new but the time, kept for the end.
  run({std::nullopt, std::nullopt}, GetParam());
  const auto time = kuile::test::lastLoginTime(store(sorvel::SorvelPlatformInfo::kConfigFileName));
  ASSERT_TRUE(time);
  EXPECT_GE(*time, lastBegan) << "the refresh kept for the end was lost";
  // Every store reads: the ticket signs in once more, with no password.
  run({std::nullopt}, kQuit);
  EXPECT_EQ(server.requests().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AppEndingE2E,
    ::testing::Values(Ending{"ExitApp", [](ChildProcess& app) { app.writeLine("call App exitApp"); }, 0},
                      Ending{"EndOfInput", [](ChildProcess& app) { app.closeInput(); }, 0},
                      Ending{"Sigterm", [](ChildProcess& app) { ::kill(app.pid(), SIGTERM); }, 128 + SIGTERM},
                      Ending{"Sigint", [](ChildProcess& app) { ::kill(app.pid(), SIGINT); }, 128 + SIGINT},
                      // The terminal closed.
                      Ending{"Sighup", [](ChildProcess& app) { ::kill(app.pid(), SIGHUP); }, 128 + SIGHUP}),
    [](const ::testing::TestParamInfo<Ending>& info) { return info.param.name; });

// SIGTERM while the server holds its answer to a sign-in: the app ends with every store sound, and
// the ticket stored before signs in after a restart.
TEST_F(AppEnding, SigtermInTheMiddleOfASignInLeavesTheStoresSound) {
  run({kPassword}, kQuit);
  const std::size_t before = server.requests().size();
  server.holdReplies();
  {
    auto app = start();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(app->writeLine("call Auth login [\"" + kAccount + "\"]"));
    ASSERT_TRUE(server.waitForRequests(before + 1, 60s)) << app->output();
    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait(60s), 128 + SIGTERM) << app->output();
  }
  server.releaseReplies();
  run({std::nullopt}, kQuit);
}

// The app sends the process report to the transfer port it is given: the test server's own.
std::unique_ptr<kuile::test::LoginServerPeer> onTheTransferPort() {
  return std::make_unique<kuile::test::LoginServerPeer>(kuile::test::LoginServerPeer::forTheApp(true));
}

class AppEndingWhileReporting : public AppEnding {
 protected:
  AppEndingWhileReporting() : AppEnding(onTheTransferPort()) {}
};

// The sign-in's process report goes to a server that never answers it, and the app ends while it
// waits: its records stay on disk, and the next start's report carries them with its own sign-in's.
TEST_F(AppEndingWhileReporting, AReportWaitingAtTheEndGoesWithTheNextStartsReport) {
  using kuile::test::LoginFault;
  using kuile::test::LoginReply;
  auto reports = [&] {
    std::vector<std::size_t> sizes;  // records per report the server read
    for (const auto& seen : server.requests()) {
      if (!seen.transfer || seen.transfer->role != sorvel::FileProcessLogReport::kReportRole) continue;
      const auto records =
          seen.transfer->payload
              ? kuile::test::processReportRecords(kuile::test::readProcessReport(*seen.transfer->payload))
              : std::nullopt;
      sizes.push_back(records ? records->size() : 0);
    }
    return sizes;
  };
  auto waitForReports = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (reports().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return reports().size() >= n;
  };
  LoginReply silence;
  silence.fault = LoginFault::Silence;
  server.scriptFor(kuile::test::kTransferCommand, sorvel::FileProcessLogReport::kReportRole, {silence});
  // A sign-in, and the end once the server has read the sign-in's report.
  auto signInUntilReported = [&](const std::optional<std::string>& password, std::size_t report) {
    auto app = start();
    ASSERT_TRUE(app->started());
    signIn(*app, password);
    ASSERT_TRUE(waitForReports(report + 1)) << app->output();
    ASSERT_TRUE(app->writeLine("quit"));
    EXPECT_EQ(app->wait(60s), 0) << app->output();
  };
  signInUntilReported(kPassword, 0);
  const std::size_t first = reports().at(0);
  ASSERT_GT(first, 0u);
  signInUntilReported(std::nullopt, 1);
  EXPECT_GT(reports().at(1), first) << "the report that waited at the end was lost";
}

// Every name lookup hangs, as when a resolver's first query goes unanswered (here for minutes), the
// analytics collector's among them: a sign-in, then quit while the launch's upload waits for its
// lookup, and the app ends at once with the sign-in stored. Nothing of the end waits for a lookup.
TEST_F(AppEnding, AQuitEndsAtOnceWhileANameLookupHangs) {
  const std::string collector = "collector.lookup-hangs.invalid";
  const auto lookups = home.root() / "lookups";
  auto env = kuile::test::slowLookupEnv(lookups);
  env.emplace_back("KUILE_ANALYTICS_REPORT_URL", "http://" + collector + "/mstat/report");
  auto app = start(env);
  ASSERT_TRUE(app->started());
  signIn(*app, kPassword);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::ranges::count(kuile::test::lookupsBegun(lookups), collector) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no upload looked the collector up\n" << app->output();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(app->writeLine("quit"));
  // Far sooner than the lookup would end.
  EXPECT_EQ(app->wait(20s), 0) << app->output();
  EXPECT_TRUE(kuile::test::fileStamp(store(sorvel::SorvelPlatformInfo::kSigFileName)))
      << "the sign-in's tickets are not on disk";
}

// A standard output that is full, or whose reader went (`kuile | head -1`), neither kills kuile nor
// goes unsaid: the first write that fails is said on standard error with the system's reason, the
// app goes on to its end, and the exit status says what was printed was lost.
TEST(AppOutput, AFullOrClosedOutputIsSaidAndTheAppEndsItsOwnWay) {
  struct Case {
    std::string name;
    std::string output;  // where the shell sends kuile's standard output
    std::string reason;
  } cases[] = {
      {"full", ">/dev/full", "No space left on device"},
      {"reader gone", "| true", "Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kuile::test::TempHome home;
    // Standard error, and the status, come to the test on the shell's first standard output (3).
    ChildProcess app({"/bin/sh", "-c", "exec 3>&1; { \"$0\" \"$@\" 2>&3; echo \"kuile ended: $?\" >&3; } " + c.output,
                      KUILE_PROGRAM, "--engine", "headless", "--home", home.home().string(), "--network", "off"});
    ASSERT_TRUE(app.started());
    const std::string said = "kuile: standard output could not be written: " + c.reason;
    // The reader may still be there for the first lines: each help line is more output.
    bool saidSo = false;
    for (int tries = 0; tries < 30 && !saidSo; ++tries) {
      ASSERT_TRUE(app.writeLine("help")) << app.output();
      saidSo = app.waitForLine(said, 2s).has_value();
    }
    EXPECT_TRUE(saidSo) << app.output();
    ASSERT_TRUE(app.writeLine("quit"));
    EXPECT_TRUE(app.waitForLine("kuile ended: " + std::to_string(platform::kOutputLostStatus), 60s)) << app.output();
    EXPECT_EQ(app.wait(20s), 0) << app.output();
  }
}

}  // namespace
