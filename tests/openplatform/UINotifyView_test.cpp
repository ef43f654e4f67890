/*
 * Checks a toast's layout, its fade-in, hold and fade-out, and the delayed-block helper, without
 * waiting in real time. The fixture puts a manual clock in place; a test moves it and then lets
 * the main queue run the blocks that have become due. Opacities read here are target values, set
 * when a fade starts, so the end of a fade shows in isAnimating and in the completion callback.
 */
#include "openplatform/UINotifyView.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/dispatch/Dispatch.h"

namespace openplatform {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
using platform::Rect;

class UINotifyViewTest : public ::testing::Test {
 protected:
  void TearDown() override { MainQueue::resetForTesting(); }
  // The clock jumps the whole way before any block runs, so a timer started by such a block counts
  // from the new time.
  void advance(platform::Clock::Duration d) {
    clock.advance(d);
    MainQueue::runUntilIdle();
  }
  platform::ScopedManualClock clock;
};

TEST_F(UINotifyViewTest, PictureWithoutTextIsHalvedAndCentred) {
  auto toast = UINotifyView::notifyViewWithImage(platform::Image::filled(40, 40, 1, 2, 3, 255), "");
  EXPECT_EQ(toast->frame(), Rect::make(0, 0, 280, 45));
  ASSERT_EQ(toast->subviews().size(), 3u);
  EXPECT_EQ(toast->subviews()[0], toast->backgroundView());
  // 40 is halved to 20, then centred in 280 x 45: (280 - 20) / 2 = 130 and (45 - 20) / 2 = 12.5.
  EXPECT_EQ(toast->imageView()->frame(), Rect::make(130, 12.5, 20, 20));
  EXPECT_EQ(toast->backgroundView()->layer.cornerRadius, 10);
  EXPECT_EQ(toast->currentOpacity(), 0);
  EXPECT_EQ(toast->imageView()->layer.opacity, 0);
}

TEST_F(UINotifyViewTest, TextChangeLaysOutAgain) {
  auto toast = UINotifyView::notifyViewWithImage(platform::Image::filled(40, 40, 1, 2, 3, 255), "ab");
  // Two ASCII characters at 14 points measure 14 wide in the model's metrics.
  EXPECT_EQ(toast->imageView()->frame().origin.x, (280 - 20 - 14) / 2.0);
  // Picture and text are centred as one group: at 20 + 14 points the picture starts at 123 and the
  // label at 143.
  EXPECT_EQ(toast->textLabel()->frame(), Rect::make((280 - 20 - 14) / 2.0 + 20, 0, 14, 45));
  toast->setText("abcd");
  EXPECT_EQ(toast->textLabel()->text(), "abcd");
  EXPECT_EQ(toast->imageView()->frame().origin.x, (280 - 20 - 28) / 2.0);
  EXPECT_EQ(toast->textLabel()->frame().size.width, 28);
}

TEST_F(UINotifyViewTest, PresentationFadesInHoldsAndFadesOut) {
  auto toast = UINotifyView::notifyViewWithImage(std::nullopt, "设置成功");
  int done = 0;
  // The hold lasts 1 s and each fade 0.5 s, so done is due 2 s after the start.
  toast->presentWithDuration(1, 0.5, nullptr, [&] { ++done; });
  EXPECT_TRUE(toast->isAnimating());
  EXPECT_EQ(toast->currentOpacity(), 0.75);
  EXPECT_EQ(toast->textLabel()->layer.opacity, 1);
  EXPECT_EQ(toast->backgroundView()->backgroundColor()->alpha, 0.75);
  advance(500ms);  // fade-in over
  advance(999ms);
  EXPECT_EQ(toast->currentOpacity(), 0.75);  // still holding
  advance(1ms);                              // fade-out starts
  EXPECT_EQ(toast->currentOpacity(), 0);
  EXPECT_TRUE(toast->isAnimating());
  EXPECT_EQ(done, 0);
  advance(500ms);
  EXPECT_FALSE(toast->isAnimating());
  EXPECT_EQ(done, 1);
  EXPECT_EQ(toast->textLabel()->layer.opacity, 0);
}

TEST_F(UINotifyViewTest, InterruptedFadeInSchedulesNoFadeOut) {
  auto toast = UINotifyView::notifyViewWithImage(std::nullopt, "x");
  toast->setCurrentOpacity(0.75);
  int done = 0;
  // False reports a fade-in that was cut short: neither the fade-out nor done follows, even after
  // 5 s.
  toast->fadeInDidStop(false, 1, 0.5, [&] { ++done; });
  advance(5s);
  EXPECT_EQ(toast->currentOpacity(), 0.75);
  EXPECT_EQ(done, 0);
}

TEST_F(UINotifyViewTest, DelayedBlockRunsOnceAfterItsDelay) {
  int runs = 0;
  performBlockAfterDelay([&] { ++runs; }, 0.25);
  advance(249ms);
  EXPECT_EQ(runs, 0);
  advance(1ms);
  advance(1s);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace openplatform
