/*
 * Checks calls that are put off on behalf of a target and can be dropped through it. A call passes
 * two stages: the clock holds it until it is due, then it is posted to a queue, the main one
 * unless another is given, and runs there. Tests therefore move the manual clock first and the
 * queue second, and cancelAll() has to work in both stages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace kuile::test {
namespace {

using namespace std::chrono_literals;
using platform::DelayedCalls;
using platform::DispatchQueue;
using platform::MainQueue;

class DelayedCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { MainQueue::resetForTesting(); }
  // Calls are filed under the addresses of a and b, which a later fixture may get again, so
  // whatever still waits is dropped here.
  void TearDown() override {
    DelayedCalls::cancelAll(&a);
    DelayedCalls::cancelAll(&b);
    MainQueue::resetForTesting();
  }
  void advance(std::chrono::nanoseconds by) {
    // Advancing only posts the calls that are due; draining the main queue is what runs them.
    clock.advance(by);
    MainQueue::runUntilIdle();
  }

  platform::ScopedManualClock clock;
  int a = 0;  // two targets: only their addresses matter
  int b = 0;
};

TEST_F(DelayedCallsTest, CancelAllDropsEveryCallOfOneTargetOnly) {
  std::vector<std::string> ran;
  DelayedCalls::performAfter(&a, 1s, [&] { ran.push_back("a1"); });
  DelayedCalls::performAfter(&a, 2s, [&] { ran.push_back("a2"); });
  DelayedCalls::performAfter(&b, 2s, [&] { ran.push_back("b"); });
  EXPECT_EQ(DelayedCalls::pendingCount(&a), 2u);

  advance(1s);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1"}));
  EXPECT_EQ(DelayedCalls::pendingCount(&a), 1u);

  DelayedCalls::cancelAll(&a);
  EXPECT_EQ(DelayedCalls::pendingCount(&a), 0u);
  EXPECT_EQ(DelayedCalls::pendingCount(&b), 1u);
  // Goes past both 2s deadlines, so a missing a2 was really cancelled and is not just waiting.
  advance(5s);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b"}));
  EXPECT_EQ(DelayedCalls::pendingCount(&b), 0u);
}

TEST_F(DelayedCallsTest, CancelWinsOverACallAlreadyPostedButNotStarted) {
  bool ran = false;
  DelayedCalls::performAfter(&a, 1s, [&] { ran = true; });
  DelayedCalls::performAfter(&a, 0s, [&] { ran = true; });  // no delay: posted at once
  clock.advance(1s);                                        // the first is on the main queue now too
  DelayedCalls::cancelAll(&a);
  MainQueue::runUntilIdle();
  EXPECT_FALSE(ran);
}

TEST_F(DelayedCallsTest, CallsRunOnTheChosenQueueAndCanBeCancelledFromIt) {
  auto queue = DispatchQueue::create("targets");
  std::atomic<int> ran{0};
  std::atomic<bool> onQueue{false};
  DelayedCalls::performAfter(
      &a, 1s,
      [&] {
        onQueue = queue->isCurrent();
        ++ran;
        DelayedCalls::cancelAll(&a);  // a target cancelling its own later calls from inside one
      },
      queue);
  DelayedCalls::performAfter(
      &a, 2s, [&] { ++ran; }, queue);
  clock.advance(1s);
  // Waits until the first call has finished. Otherwise the clock could pass the 2s deadline before
  // that call has cancelled the second.
  queue->sync([] {});
  clock.advance(5s);
  queue->sync([] {});
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(onQueue.load());
}

}  // namespace
}  // namespace kuile::test
