#include "platform/app/Application.h"

#include <gtest/gtest.h>

#include "platform/notify/NotificationCenter.h"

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

}  // namespace
