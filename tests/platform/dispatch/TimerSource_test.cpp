/*
 * Most tests here run timers on a manual clock: moving it posts the firings that fell due, and
 * draining the target queue then runs the handlers. The fixture's advance() does both steps for
 * the main queue, while a test that needs a firing posted but not yet run moves the clock
 * directly. The main queue is reset around each test so that leftover work does not reach the
 * next. The last test does without the fixture and waits on real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "platform/dispatch/Dispatch.h"

namespace kuile::test {
namespace {

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::MainQueue;
using platform::TimerSource;

class TimerSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { MainQueue::resetForTesting(); }
  void TearDown() override { MainQueue::resetForTesting(); }

  // Advances the clock and runs what fell due on the main queue.
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    MainQueue::runUntilIdle();
  }

  // As a member it is built before SetUp() and destroyed after TearDown(), so both resets happen
  // while it exists.
  platform::ScopedManualClock clock;
};

TEST_F(TimerSourceTest, RepeatingTimerFiresOncePerIntervalAfterItsStart) {
  TimerSource timer;  // main queue
  int fired = 0;
  timer.setEventHandler([&] {
    EXPECT_TRUE(DispatchQueue::main()->isCurrent());
    ++fired;
  });
  timer.setTimer(5s, 1s);
  advance(10s);
  EXPECT_EQ(fired, 0);  // created suspended: nothing until resume

  // Armed again because the first start time has passed. The clock is at 10s, so firings fall due
  // at 15s, 16s, 17s and 18s: none at 14s, one at 15s, four by 18s.
  timer.setTimer(5s, 1s);
  timer.resume();
  advance(4s);
  EXPECT_EQ(fired, 0);
  advance(1s);
  EXPECT_EQ(fired, 1);
  advance(3s);  // one advance that spans three intervals fires three times
  EXPECT_EQ(fired, 4);
  EXPECT_EQ(timer.fireCount(), 4u);
}

TEST_F(TimerSourceTest, SuspendHoldsFiringsAndResumeDeliversOne) {
  TimerSource timer;
  int fired = 0;
  timer.setEventHandler([&] { ++fired; });
  timer.setTimer(1s, 1s);
  timer.resume();
  advance(1s);
  EXPECT_EQ(fired, 1);

  timer.suspend();
  timer.suspend();  // nests
  EXPECT_TRUE(timer.isSuspended());
  advance(5s);
  EXPECT_EQ(fired, 1);
  timer.resume();
  // Moves no time but drains the queue, showing that one resume against two suspends releases
  // nothing.
  advance(0s);
  EXPECT_EQ(fired, 1);
  timer.resume();
  MainQueue::runUntilIdle();
  EXPECT_EQ(fired, 2);  // the rounds passed while suspended come as one
  // Firings at 2s to 6s were held and came as one. The clock goes from 6s to 7s here, the next
  // beat of the original schedule.
  advance(1s);
  EXPECT_EQ(fired, 3);  // and the rhythm goes on from there
}

TEST_F(TimerSourceTest, OneShotFiresOnceAndCancelStopsAndRunsTheCancelHandler) {
  TimerSource oneShot;
  int shots = 0;
  oneShot.setEventHandler([&] { ++shots; });
  oneShot.setTimer(2s);
  oneShot.resume();
  advance(10s);
  EXPECT_EQ(shots, 1);

  TimerSource repeating;
  int ticks = 0;
  bool cancelHandlerRan = false;
  // The handler's copy makes the use count 2, so a later count of 1 shows that the handler was
  // destroyed.
  auto captured = std::make_shared<int>(0);
  repeating.setEventHandler([&, captured] { ++ticks; });
  repeating.setCancelHandler([&] { cancelHandlerRan = true; });
  repeating.setTimer(1s, 1s);
  repeating.resume();
  advance(2s);
  EXPECT_EQ(ticks, 2);

  clock.advance(1s);                   // a firing is posted but has not run yet
  repeating.cancel();                  // and is dropped all the same
  EXPECT_EQ(captured.use_count(), 1);  // the handler was released
  advance(5s);
  EXPECT_EQ(ticks, 2);
  EXPECT_TRUE(cancelHandlerRan);
  EXPECT_TRUE(repeating.isCancelled());
  repeating.resume();  // harmless after cancel
  repeating.setTimer(1s, 1s);
  advance(5s);
  EXPECT_EQ(ticks, 2);
}

TEST_F(TimerSourceTest, ReArmingRestartsTheCountAndDestructionCancels) {
  int fired = 0;
  {
    TimerSource timer;
    timer.setEventHandler([&] { ++fired; });
    timer.setTimer(3s, 3s);
    timer.resume();
    advance(2s);
    // The first arming was due at 3s. Arming again at 2s moves that to 5s, so nothing fires at 4s
    // and one firing comes at 5s.
    timer.setTimer(3s, 3s);  // counts from now again
    advance(2s);
    EXPECT_EQ(fired, 0);
    advance(1s);
    EXPECT_EQ(fired, 1);
  }
  // The timer's destructor must take its entry off the clock, or a later advance would still find
  // it.
  EXPECT_EQ(clock.clock().pendingCount(), 0u);
  advance(10s);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerSourceTest, TimerOnASerialQueueRunsThere) {
  auto queue = DispatchQueue::create("timers");
  // Atomic because the handler runs on the serial queue, not on the main queue.
  std::atomic<int> fired{0};
  std::atomic<bool> onQueue{true};
  TimerSource timer(queue);
  timer.setEventHandler([&] {
    if (!queue->isCurrent()) onQueue = false;
    ++fired;
  });
  timer.setTimer(1s, 1s);
  timer.resume();
  clock.advance(3s);
  // The firings for 1s, 2s and 3s are already queued, so this empty sync returns after all three
  // have run.
  queue->sync([] {});
  EXPECT_EQ(fired.load(), 3);
  EXPECT_TRUE(onQueue.load());
}

TEST(TimerSourceRealClock, FollowsTheRealClockWhenNoManualClockIsInstalled) {
  MainQueue::resetForTesting();
  TimerSource timer;
  int fired = 0;
  timer.setEventHandler([&] { ++fired; });
  timer.setTimer(1ms, 1ms);
  timer.resume();
  // Real time may let more than three firings through, hence at least three; the 10s limit matters
  // only if the timer stalls.
  EXPECT_TRUE(MainQueue::runUntil([&] { return fired >= 3; }, 10s));
  timer.cancel();
  MainQueue::resetForTesting();
}

}  // namespace
}  // namespace kuile::test
