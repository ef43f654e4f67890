/*
 * Drives the plugin the page knows as "App" and checks what follows: the page that gets loaded, or
 * the end of the app. Each test launches the app first, then triggers the plugin through a page
 * call or directly, and runs the main queue before it checks, since the effects are queued. The
 * two animation tests put a manual clock in place, so animation time passes only when the test
 * advances it.
 */
#include "app/plugins/AppClass.h"

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/ViewAnimation.h"
#include "tests/app/AppFixture.h"

namespace {
using namespace platform;
using namespace std::chrono_literals;

class AppClassTest : public kuile::test::AppFixture {
 protected:
  // Reads the view controller, so launch() has to come first. The cast gives null when "App" is
  // backed by another class.
  std::shared_ptr<AppClass> plugin() {
    return std::dynamic_pointer_cast<AppClass>(delegate->viewController->getCommandInstance("App"));
  }
};

TEST_F(AppClassTest, LoadUrlReloadsTheStartPageOnlineAndTheErrorPageOffline) {
  launch();
  ASSERT_TRUE(plugin());  // marked to load at start
  engine()->clearRecords();

  engine()->pageCall("App1", "App", "loadUrl");
  MainQueue::runUntilIdle();
  settle();
  EXPECT_EQ(engine()->currentUrl()->absoluteString(), web.fileUrl("index.html"));
  EXPECT_EQ(engine()->requestedUrls().size(), 2u);

  Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  engine()->pageCall("App2", "App", "loadUrl");
  MainQueue::runUntilIdle();
  settle();
  EXPECT_EQ(engine()->currentUrl()->absoluteString(), web.fileUrl("error.html"));
  EXPECT_TRUE(engine()->results().empty());  // the page gets no callback
  // The view controller keeps this count, so clearRecords() on the engine leaves the launch in it:
  // one for the launch and one for each loadUrl make 3.
  EXPECT_EQ(delegate->viewController->baseViewDidLoadCount(), 3u);
}

TEST_F(AppClassTest, OnlyTheExitAnimationEndsTheApp) {
  launch();
  ScopedManualClock clock;
  auto p = plugin();
  p->animationFinished("other", true, nullptr);
  p->animationFinished(std::nullopt, true, nullptr);
  // An animation of another id with the plugin as its delegate.
  ViewAnimation::beginAnimations("spin", nullptr);
  ViewAnimation::setAnimationDuration(0.5);
  ViewAnimation::setAnimationDelegate(std::weak_ptr<WebPlugin>(p));
  ViewAnimation::setAnimationDidStopSelector(
      [p](const std::optional<std::string>& id, bool f, void* c) { p->animationFinished(id, f, c); });
  ViewAnimation::commitAnimations();
  // Twice the 0.5 s duration, so the animation is over when the queue runs.
  clock.advance(1s);
  MainQueue::runUntilIdle();
  EXPECT_FALSE(Application::shared().isTerminating());
}

// The process's end itself (exit status 0, the stores committed) is the shell's test: here the app
// hears its termination once the animation is over, and not before.
TEST_F(AppClassTest, ExitAppTerminatesTheAppWithStatusZeroAfterTheAnimation) {
  launch();
  ScopedManualClock clock;
  int heard = 0;
  auto& center = NotificationCenter::defaultCenter();
  const auto token =
      center.addObserver(kApplicationWillTerminateNotification, nullptr, [&](const Notification&) { ++heard; });
  engine()->pageCall("App1", "App", "exitApp");
  MainQueue::runUntilIdle();
  // 499 ms and then 1 ms add up to exactly 500 ms, which pins the end of the animation from both
  // sides.
  clock.advance(499ms);
  MainQueue::runUntilIdle();
  EXPECT_EQ(heard, 0) << "ended before the animation did";
  clock.advance(1ms);
  MainQueue::runUntilIdle();
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(Application::shared().isTerminating());
  EXPECT_EQ(Application::shared().exitStatus(), 0);
  // The observer holds a reference to the local count, so it must go before the test returns.
  center.removeObserver(token);
}

}  // namespace
