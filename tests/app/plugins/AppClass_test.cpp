#include "app/plugins/AppClass.h"

#include <iostream>

#include "platform/ui/ViewAnimation.h"
#include "tests/app/AppFixture.h"

namespace {
using namespace platform;
using namespace std::chrono_literals;

class AppClassTest : public kuile::test::AppFixture {
 protected:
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
  EXPECT_EQ(delegate->viewController->baseViewDidLoadCount(), 3u);
}

TEST_F(AppClassTest, OnlyTheExitAnimationEndsTheProcess) {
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
  clock.advance(1s);
  MainQueue::runUntilIdle();
  SUCCEED();  // still running
}

TEST_F(AppClassTest, ExitAppEndsTheProcessWithStatusZeroAfterTheAnimation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        launch();
        ScopedManualClock clock;
        engine()->pageCall("App1", "App", "exitApp");
        MainQueue::runUntilIdle();
        clock.advance(499ms);
        MainQueue::runUntilIdle();
        std::cerr << "still running at 0.499 s" << std::endl;
        clock.advance(1ms);
        MainQueue::runUntilIdle();
        std::cerr << "not ended" << std::endl;
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "still running at 0.499 s");
}

}  // namespace
