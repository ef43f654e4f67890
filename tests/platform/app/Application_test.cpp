#include "platform/app/Application.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "platform/app/TerminationSignals.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/HomeFiles.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/support/Bounded.h"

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

// The first SIGTERM or SIGINT runs the app's ending; any second one, of either kind, ends the
// process at once, as when that ending hangs (here no loop runs to end).
TEST(TerminationSignals, AnySecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [first, second] : {std::pair{SIGTERM, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGTERM}}) {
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

}  // namespace
