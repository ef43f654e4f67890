// The task slot and the thumbnail scaler.

#include "bridges/messenger/JyApiTask.h"

#include <cmath>

#include "tests/bridges/messenger/MessengerFixture.h"

using namespace jyapi;
using namespace messenger_test;

namespace {

struct RecordingTask : JyApiTask {
  explicit RecordingTask(std::vector<int>* log, int id) : log_(log), id_(id) {}
  void main() override { log_->push_back(id_); }
  void done() { releaseSlot(); }
  std::vector<int>* log_;
  int id_;
};

class JyApiTaskTest : public MessengerTest {};

TEST_F(JyApiTaskTest, ASecondTaskWaitsForTheSlotInsteadOfDroppingItsWork) {
  std::vector<int> ran;
  auto first = std::make_shared<RecordingTask>(&ran, 1);
  auto second = std::make_shared<RecordingTask>(&ran, 2);
  first->postOnMainThread();
  second->postOnMainThread();
  EXPECT_TRUE(ran.empty());  // queued, never run in place
  platform::MainQueue::runUntilIdle();
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_EQ(JyApiTask::runningTask(), first.get());
  EXPECT_EQ(JyApiTask::waitingCount(), 1u);
  first.reset();  // ending gives the slot back and starts the waiting one
  platform::MainQueue::runUntilIdle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(JyApiTask::runningTask(), second.get());
  second->done();
  EXPECT_EQ(JyApiTask::runningTask(), nullptr);
  // After a task ends, the next one claims the slot.
  auto third = std::make_shared<RecordingTask>(&ran, 3);
  third->postOnMainThread();
  platform::MainQueue::runUntilIdle();
  EXPECT_EQ(ran.back(), 3);
  third->done();
}

TEST(UIImageScaleSizeToFillTest, Table) {
  // Left half red, right half blue, so the kept columns show.
  auto twoTone = [](uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
        p[0] = x < w / 2 ? 255 : 0;
        p[2] = x < w / 2 ? 0 : 255;
        p[3] = 255;
      }
    return platform::Image(w, h, std::move(px));
  };
  auto wide = UIImageScaleSizeToFill(twoTone(1000, 500), 140, 140);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->width(), 140u);
  EXPECT_EQ(wide->height(), 140u);
  // The middle of a 280-wide drawing: red on the left, blue on the right, nothing transparent.
  EXPECT_EQ(wide->rgba()[0], 255);
  EXPECT_EQ(wide->rgba()[(139) * 4 + 2], 255);
  EXPECT_FALSE(wide->hasAlpha());

  auto flat = UIImageScaleSizeToFill(twoTone(300, 100), 140, 140);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->width(), 140u);
  EXPECT_EQ(flat->height(), 100u);
  EXPECT_EQ(flat->rgba()[0], 255);            // column 80 of the original: red
  EXPECT_EQ(flat->rgba()[139 * 4 + 2], 255);  // column 219: blue

  auto small = twoTone(100, 140);
  EXPECT_EQ(UIImageScaleSizeToFill(small, 140, 140), small);
  EXPECT_FALSE(UIImageScaleSizeToFill(small, -1, 140));
  EXPECT_FALSE(UIImageScaleSizeToFill(std::nullopt, 140, 140));

  const float r = static_cast<float>((140 + 0.01) / (500 + 0.01));
  EXPECT_EQ(static_cast<int>(std::floor(r * 1000)), 280);
}

}  // namespace
