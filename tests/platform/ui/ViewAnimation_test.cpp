/*
 * Tests the begin, set, commit sequence of view animations and the callback that follows. Settings
 * made between begin and commit belong to that animation, and its did-stop callback runs from the
 * main queue once the duration has passed. Time comes from a manual clock, so nothing happens
 * until a test advances the clock and then runs the queue.
 */
#include "platform/ui/ViewAnimation.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/dispatch/Dispatch.h"

namespace {
using namespace platform;
using namespace std::chrono_literals;

struct Stop {
  std::optional<std::string> id;
  bool finished = false;
  void* context = nullptr;
};

class ViewAnimationTest : public ::testing::Test {
 protected:
  void TearDown() override { MainQueue::resetForTesting(); }
  void animate(std::optional<std::string> id, void* context, double seconds, std::weak_ptr<void> delegate) {
    ViewAnimation::beginAnimations(std::move(id), context);
    ViewAnimation::setAnimationDuration(seconds);
    ViewAnimation::setAnimationDelegate(std::move(delegate));
    // The callback writes into this fixture. TearDown resets the main queue while the fixture's
    // members still exist.
    ViewAnimation::setAnimationDidStopSelector([this](const std::optional<std::string>& id, bool finished, void* ctx) {
      stops.push_back({id, finished, ctx});
    });
    ViewAnimation::commitAnimations();
  }

  ScopedManualClock clock;
  std::vector<Stop> stops;
};

TEST_F(ViewAnimationTest, DidStopRunsOnTheMainQueueOnceTheDurationHasPassed) {
  auto delegate = std::make_shared<int>(0);
  int context = 7;
  animate("fade", &context, 0.5, delegate);
  EXPECT_EQ(ViewAnimation::runningCount(), 1u);
  // 499 ms is just short of 0.5 s. The 1 ms added below reaches the duration exactly, and that is
  // already enough.
  clock.advance(499ms);
  MainQueue::runUntilIdle();
  EXPECT_TRUE(stops.empty());
  clock.advance(1ms);
  MainQueue::runUntilIdle();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].id, "fade");
  EXPECT_TRUE(stops[0].finished);
  EXPECT_EQ(stops[0].context, &context);
  EXPECT_EQ(ViewAnimation::runningCount(), 0u);
}

TEST_F(ViewAnimationTest, NoCallbackWithoutALiveDelegate) {
  auto delegate = std::make_shared<int>(0);
  animate("a", nullptr, 0.1, delegate);
  // The animation holds its delegate weakly: "a" loses its delegate after the commit, "b" never
  // had one. The clock then passes both durations of 0.1 s, so only the missing delegate can keep
  // stops empty.
  delegate.reset();
  animate("b", nullptr, 0.1, std::weak_ptr<void>());
  clock.advance(1s);
  MainQueue::runUntilIdle();
  EXPECT_TRUE(stops.empty());
}

}  // namespace
