#include "platform/app/Application.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "platform/app/TerminationSignals.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/HomeFiles.h"
#include "platform/fs/StoreWrites.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/support/Bounded.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempHome.h"

namespace {
using namespace platform;

struct Recorder : ApplicationDelegate {
  std::vector<std::string> calls;
  bool didFinishLaunching(Application&, const LaunchOptions&) override {
    calls.push_back("launch");
    return false;
  }
  bool handleOpenURL(Application&, const Url& url) override {
    calls.push_back("open " + url.absoluteString());
    return true;
  }
  void willResignActive(Application&) override { calls.push_back("resign"); }
  void didEnterBackground(Application&) override { calls.push_back("background"); }
  void willEnterForeground(Application&) override { calls.push_back("foreground"); }
  void didBecomeActive(Application&) override { calls.push_back("active"); }
  void willTerminate(Application&) override { calls.push_back("terminate"); }
};

TEST(Application, DeliversEventsToItsDelegateInTheirOrder) {
  Application::resetForTesting();
  auto delegate = std::make_shared<Recorder>();
  Application& app = Application::shared();
  app.setDelegate(delegate);
  std::vector<std::string> posted;
  auto& center = NotificationCenter::defaultCenter();
  std::vector<NotificationCenter::Token> tokens;
  for (const char* name : {kApplicationDidFinishLaunchingNotification, kApplicationDidBecomeActiveNotification,
                           kApplicationWillTerminateNotification}) {
    tokens.push_back(center.addObserver(name, nullptr, [&](const Notification& n) { posted.push_back(n.name); }));
  }

  EXPECT_FALSE(app.launch());  // the delegate's answer
  EXPECT_EQ(app.state(), ApplicationState::Active);
  // The newer open-URL form falls back to the older one; a missing URL is not opened.
  EXPECT_TRUE(app.openURL(Url::parse("myapp://x")));
  EXPECT_FALSE(app.openURL(std::nullopt));
  app.enterBackground();
  app.becomeActive();
  app.terminate();
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"launch", "active", "open myapp://x", "resign", "background",
                                                       "foreground", "active", "terminate"}));
  EXPECT_EQ(posted, (std::vector<std::string>{
                        kApplicationDidFinishLaunchingNotification, kApplicationDidBecomeActiveNotification,
                        kApplicationDidBecomeActiveNotification, kApplicationWillTerminateNotification}));
  for (auto t : tokens) center.removeObserver(t);
  Application::resetForTesting();
}

// Once the app's loop has ended, nothing turns the main queue again: a home writer's work that syncs
// onto it, left behind the loop's end, returns ShutDown instead of waiting for ever, and the
// ending's wait for that writer ends.
TEST(ApplicationEnding, AMainQueueSyncAfterTheLoopEndedReturnsShutDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kuile::test::EndProcessUnlessDoneWithin bound(std::chrono::seconds(20), "the app's end");
        static std::shared_ptr<DispatchQueue> writerQueue = DispatchQueue::create("home writer");
        addHomeWriter([] { writerQueue->sync([] {}); });
        struct EndsAtLaunch : ApplicationDelegate {
          bool didFinishLaunching(Application& app, const LaunchOptions&) override {
            app.terminate(7);
            // Posted behind the loop's end: its sync onto main waits while the ending waits for it.
            writerQueue->async([] {
              const SyncResult result = DispatchQueue::main()->sync([] {});
              std::fprintf(stderr, "home writer's sync onto main: %s\n", std::string(describe(result)).c_str());
            });
            return true;
          }
        };
        const int status = applicationMain([] { return std::make_shared<EndsAtLaunch>(); });
        std::fflush(stderr);
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(7), "home writer's sync onto main: sync not run: the queue is shutting down");
}

// The first SIGTERM, SIGINT or SIGHUP runs the app's ending; any second one, of any of them, ends the
// process at once, as when that ending hangs (here no loop runs to end).
TEST(TerminationSignals, AnySecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [first, second] :
       {std::pair{SIGTERM, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGTERM}, {SIGHUP, SIGTERM}, {SIGTERM, SIGHUP}}) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    EXPECT_EXIT(
        {
          watchTerminationSignals();
          ::raise(first);
          ::raise(second);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(second), "");
  }
}

// Stores a refresh at launch, ends the app as it is told, and sticks in its will-terminate when told.
struct StickingEnd : ApplicationDelegate {
  std::function<void(Application&)> atLaunch;
  bool sticks;
  std::filesystem::path kept;
  StickingEnd(std::function<void(Application&)> atLaunch, bool sticks, std::filesystem::path kept)
      : atLaunch(std::move(atLaunch)), sticks(sticks), kept(std::move(kept)) {}
  bool didFinishLaunching(Application& app, const LaunchOptions&) override {
    const std::string_view refresh = "kept for the end";
    (void)StoreWrites::write(kept, std::span(reinterpret_cast<const uint8_t*>(refresh.data()), refresh.size()),
                             StoreWrites::Change::Refresh);
    atLaunch(app);
    return true;
  }
  void willTerminate(Application&) override {
    while (sticks) ::pause();
  }
};

// An end that sticks (a part of the app blocked on the system for good, stood in for here by a
// delegate that never returns) is bounded, however the end began: past the bound the app names what
// it waited for, the stores commit what they keep, and the process ends with the status that says so.
TEST(ApplicationEnding, AnEndThatSticksEndsWithinItsBoundKeepingWhatTheStoresCommit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<void(Application&)> atLaunch;  // ends the app, and may stick
    bool willTerminateSticks;
    std::string waitedFor;
  } cases[] = {
      {"terminated", [](Application& app) { app.terminate(); }, true, "the app's will-terminate work"},
      {"SIGHUP", [](Application&) { ::raise(SIGHUP); }, true, "the app's will-terminate work"},
      {"SIGTERM while the main queue sticks",
       [](Application&) {
         ::raise(SIGTERM);
         for (;;) ::pause();
       },
       false, "the main queue, to take up the termination"},
  };
  // The death test's child is this program run again, with folders of its own: it is told the file
  // the parent reads.
  kuile::test::TempHome home;
  const char* given = std::getenv("STICKING_END_KEPT");
  const std::filesystem::path kept = given ? std::filesystem::path(given) : home.root() / "kept";
  kuile::test::ScopedEnv keptFile;
  if (!given) keptFile.set("STICKING_END_KEPT", kept.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kept);
    EXPECT_EXIT(
        {
          kuile::test::EndProcessUnlessDoneWithin bound(std::chrono::seconds(30), "the app's end");
          setEndLimitForTesting(std::chrono::milliseconds(300));
          applicationMain([&] { return std::make_shared<StickingEnd>(c.atLaunch, c.willTerminateSticks, kept); });
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(kEndOverranStatus), "the app's end waited 1 s for " + c.waitedFor);
    // Not fatal: the death test's child passes here on its way to its own case.
    const auto bytes = readFile(kept, 64);
    EXPECT_EQ(bytes ? std::string(bytes->begin(), bytes->end()) : "(none)", "kept for the end");
  }
}

}  // namespace
