// How the app ends when the system or its terminal ends it: TERM, INT and HUP, its standard output
// closed (a pipe whose reader went) and full (/dev/full), each at the start (its first page still on
// its way), in a sign-in (the server holding its answer) and in a share (the messenger holding its
// answer), on the roads of tests/peers/AppRoads.h. Each time the app's end runs within its bound: the
// analytics store keeps the events (the reports go to a port held closed, so they stay stored), the
// app says why it ends, and its status says what happened.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "analytics/KwdConfig.h"
#include "platform/fs/AppFolders.h"
#include "platform/net/Url.h"
#include "platform/sqlite/SharedDatabase.h"
#include "platform/urls/AppUrls.h"
#include "tests/peers/AppRoads.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::AppRoads;
using kuile::test::AppRunFolders;
using kuile::test::ChildProcess;
namespace fs = std::filesystem;

enum class Ending { Term, Int, Hup, OutputClosed, OutputFull };
enum class Moment { AtTheStart, InASignIn, InAShare };

struct Case {
  Ending ending;
  Moment moment;
};

std::string nameOf(Ending e) {
  switch (e) {
    case Ending::Term: return "Term";
    case Ending::Int: return "Int";
    case Ending::Hup: return "Hup";
    case Ending::OutputClosed: return "OutputClosed";
    case Ending::OutputFull: return "OutputFull";
  }
  return "?";
}
std::string nameOf(Moment m) {
  switch (m) {
    case Moment::AtTheStart: return "AtTheStart";
    case Moment::InASignIn: return "InASignIn";
    case Moment::InAShare: return "InAShare";
  }
  return "?";
}

void PrintTo(const Case& c, std::ostream* os) { *os << nameOf(c.ending) << " " << nameOf(c.moment); }

int signalOf(Ending e) {
  return e == Ending::Term ? SIGTERM : e == Ending::Int ? SIGINT : e == Ending::Hup ? SIGHUP : 0;
}

// Reads a pipe (the app's standard output) on a thread of its own until told to stop, then closes
// it: the app's next write finds no reader.
class OutputReader {
 public:
  explicit OutputReader(int fd) : fd_(fd), thread_([this] { read(); }) {}
  ~OutputReader() { closeNow(); }
  void closeNow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void read() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A short look, so that a stop is seen soon; not a timing of the app.
      if (::poll(&p, 1, 50) > 0 && ::read(fd_, buf, sizeof buf) <= 0) break;
    }
    ::close(fd_);
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The rows of the analytics store's event table; nullopt when it cannot be read.
std::optional<int> storedEvents(const fs::path& home) {
  const fs::path file = home / "Documents" / platform::SharedDatabase::kAnalysisFileName;
  if (!fs::exists(file)) return std::nullopt;
  sqlite3* db = nullptr;
  std::optional<int> rows;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "select count(*) from events", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

// The messenger has taken the share and holds its answer.
bool messengerHolds(const fs::path& log) {
  std::ifstream in(log);
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return seen.find("share mjyapi://") != std::string::npos;
}

// Bounded.
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);  // between looks at the peers and the app
  }
  return true;
}

class SignalSweepE2E : public ::testing::TestWithParam<Case> {};

TEST_P(SignalSweepE2E, TheAppsEndRunsWithinItsBound) {
  const auto [ending, moment] = GetParam();
  kuile::test::TempHome home;
  AppRoads roads({KUILE_PROGRAM, KUILE_WWW, KwdConfig::kDefaultRc4Key, false});
  const auto run = AppRunFolders::makeUnder(home.root(), "run");
  const auto messenger = roads.startMessenger(run, {"hold:0"});
  // The test opens the messenger's held answer through the run's shared folder.
  platform::AppFolders::setSharedForTesting(run.shared);

  if (moment == Moment::AtTheStart) roads.site().holdReplies();
  if (moment == Moment::InASignIn) roads.loginServer().holdReplies();

  // Standard output: joined to standard error, or given apart (closed, full) with standard error read.
  const bool output = ending == Ending::OutputClosed || ending == Ending::OutputFull;
  std::unique_ptr<ChildProcess> app;
  std::unique_ptr<OutputReader> reader;
  if (ending == Ending::OutputFull) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << std::strerror(errno);
    app = std::make_unique<ChildProcess>(roads.command(), roads.env(run), full);
    ::close(full);
  } else if (ending == Ending::OutputClosed) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // At the start its reader is gone before the app writes a line.
    if (moment == Moment::AtTheStart) ::close(pipe[0]);
    app = std::make_unique<ChildProcess>(roads.command(), roads.env(run), pipe[1]);
    ::close(pipe[1]);
    if (moment != Moment::AtTheStart) reader = std::make_unique<OutputReader>(pipe[0]);
  } else {
    app = std::make_unique<ChildProcess>(roads.commandJoiningOutput(), roads.env(run));
  }
  ASSERT_TRUE(app->started());

  // To the moment.
  const auto lines = moment == Moment::InASignIn  ? std::vector<std::string>{roads.signIn().front()}
                     : moment == Moment::InAShare ? roads.share()
                                                  : std::vector<std::string>{};
  for (const auto& line : lines) ASSERT_TRUE(app->writeLine(line));
  // An app that ends on the way (its output gone) ends before the moment: that end is judged below.
  const auto reached = [&, moment = moment] {
    switch (moment) {
      case Moment::AtTheStart: return roads.site().requestCount("/index.html") > 0;
      case Moment::InASignIn: return !roads.loginServer().requests().empty();
      case Moment::InAShare: return messengerHolds(AppRoads::messengerLog(run));
    }
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return reached() || app->wait(0ms).has_value(); })) << "never came to the moment\n"
                                                                                << app->output();
  const bool endedEarly = !reached();

  // The end, as the system or the terminal brings it.
  if (endedEarly) {
    ADD_FAILURE() << "ended before the moment came";
  } else if (!output) {
    ASSERT_EQ(::kill(app->pid(), signalOf(ending)), 0);
  } else {
    if (reader) reader->closeNow();
    // What was held goes on, and the console's quit comes after it.
    roads.site().releaseReplies();
    roads.loginServer().releaseReplies();
    if (moment == Moment::InAShare) {
      const auto release = platform::Url::parse("ruz://release");
      ASSERT_TRUE(release && platform::AppUrls::openURL(*release, std::string("com.example.tester")));
    }
    ASSERT_TRUE(app->writeLine("quit"));
  }
  (void)app->waitForLine("\x01 never printed", 60s);
  const auto status = app->wait(10s);
  roads.site().releaseReplies();
  roads.loginServer().releaseReplies();
  const std::string said = app->output();

  ASSERT_TRUE(status.has_value()) << "did not end within its bound\n" << said;
  EXPECT_NE(*status, -1) << "ended by a signal\n" << said;
  for (const char* crash : {"terminate called", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(said.find(crash), std::string::npos) << said;
  }
  if (!output) {
    const int number = signalOf(ending);
    EXPECT_EQ(*status, 128 + number) << said;
    // It says which signal ends it.
    const std::string name = std::string("SIG") + sigabbrev_np(number);
    std::istringstream in(said);
    bool says = false;
    for (std::string line; std::getline(in, line);) {
      const bool named =
          line.find("signal " + std::to_string(number)) != std::string::npos || line.find(name) != std::string::npos;
      says = says || (named && line.find("end") != std::string::npos);
    }
    EXPECT_TRUE(says) << "did not say that " << name << " ends it\n" << said;
  } else {
    // Its output failed: the status says so, and standard error the system's reason.
    EXPECT_NE(*status, 0) << said;
    const std::string reason = std::strerror(ending == Ending::OutputFull ? ENOSPC : EPIPE);
    EXPECT_NE(said.find(reason), std::string::npos) << "did not say its output failed (" << reason << ")\n" << said;
  }
  const auto events = storedEvents(run.home);
  EXPECT_TRUE(events.has_value()) << "no analytics store to read\n" << said;
  EXPECT_GT(events.value_or(0), 0) << "the analytics store kept no event\n" << said;

  platform::AppFolders::setSharedForTesting(home.shared());
  std::error_code ec;
  fs::remove_all(run.root, ec);
}

// The sweep's premise: a program a test starts meets the signals at their default actions and
// unblocked, even when the test process ignores or blocks them (as whoever started the tests may have
// it), so that the sweep sees the app's own handling.
TEST(StartedProgramSignals, BeginAtTheirDefaultsWhateverTheTestIgnoresOrBlocks) {
  struct sigaction ignore {
  }, oldPipe{}, oldHup{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  ::sigaction(SIGHUP, &ignore, &oldHup);
  sigset_t term, oldMask;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &oldMask);
  std::string status;
  const int rc = kuile::test::runProcess({"/bin/cat", "/proc/self/status"}, &status);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ASSERT_EQ(rc, 0);
  // "SigIgn:\t0000000000001001": a bit a signal, from 1.
  auto mask = [&](const std::string& field) -> std::optional<unsigned long long> {
    const auto at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
  };
  const auto ignored = mask("SigIgn"), blocked = mask("SigBlk");
  ASSERT_TRUE(ignored && blocked) << status;
  for (const int number : {SIGPIPE, SIGHUP}) EXPECT_FALSE(*ignored & (1ull << (number - 1))) << sigabbrev_np(number);
  EXPECT_FALSE(*blocked & (1ull << (SIGTERM - 1)));
}

// The sweep writes a whole script to a program that may have stopped at its first line: a write to
// its input then fails, and the test goes on to judge the end, rather than ending by SIGPIPE itself.
TEST(StartedProgramSignals, AWriteToAProgramThatEndedFailsWithoutEndingTheTest) {
  ChildProcess ended({"/bin/true"});
  ASSERT_TRUE(ended.started());
  ASSERT_EQ(ended.wait(10s), 0);
  EXPECT_FALSE(ended.writeLine("quit"));
  EXPECT_FALSE(ended.writeLine("quit"));  // and again, with nothing held back from the first
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (Ending e : {Ending::Term, Ending::Int, Ending::Hup, Ending::OutputClosed, Ending::OutputFull}) {
    for (Moment m : {Moment::AtTheStart, Moment::InASignIn, Moment::InAShare}) cases.push_back({e, m});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Endings, SignalSweepE2E, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return nameOf(info.param.ending) + "_" + nameOf(info.param.moment);
                         });

}  // namespace
