/*
 * Checks the clocks that timed work runs on. ManualClock stands still until a test advances it,
 * and the work that falls due has run by the time advance() returns. SystemClock fires on a thread
 * of its own, so its tests share results under a mutex and wait on a condition variable.
 * ScopedClock and ScopedManualClock swap the clock behind currentClock() and clockNow(), and put
 * the former one back when their scope ends.
 */
#include "platform/dispatch/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kuile::test {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::ManualClock;

TEST(ManualClock, AdvanceMovesBothClocksAndFiresDueDeadlinesInOrder) {
  ManualClock clock;
  const Clock::TimePoint start = clock.now();
  const Clock::WallTime wallStart = clock.wallNow();

  std::vector<std::pair<int, Clock::TimePoint>> fired;
  // The tag is copied because record() has returned long before the work runs; fired and clock
  // outlive the work and can be captured by reference.
  auto record = [&](int tag) { return [&, tag] { fired.emplace_back(tag, clock.now()); }; };
  // Scheduled out of order, so that firing 1, 2, 3 can only come from sorting by deadline.
  clock.schedule(start + 3s, record(3));
  clock.schedule(start + 1s, record(1));
  clock.schedule(start + 2s, record(2));
  const Clock::TimerId dropped = clock.schedule(start + 2s, record(99));
  clock.cancel(dropped);
  EXPECT_EQ(clock.pendingCount(), 3u);

  clock.advance(2500ms);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].first, 1);
  EXPECT_EQ(fired[1].first, 2);
  // Each fires with the clock standing at its own deadline.
  EXPECT_EQ(fired[0].second, start + 1s);
  EXPECT_EQ(fired[1].second, start + 2s);
  EXPECT_EQ(clock.now(), start + 2500ms);
  EXPECT_EQ(clock.wallNow(), wallStart + 2500ms);

  clock.advance(-10s);  // time never runs backwards
  EXPECT_EQ(clock.now(), start + 2500ms);
  // 2500ms and 500ms land exactly on the 3s deadline, and a deadline equal to the current time
  // counts as due.
  clock.advance(500ms);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2].first, 3);
  EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(ManualClock, WorkScheduledWhileFiringFallsDueInTheSameAdvance) {
  ManualClock clock;
  int rounds = 0;
  // A std::function and not auto, since the lambda has to name itself to schedule its next round.
  std::function<void()> tick = [&] {
    ++rounds;
    clock.schedule(clock.now() + 1s, tick);
  };
  clock.schedule(clock.now() + 1s, tick);
  // Each round runs with the clock at its own deadline, so the next is due 1s after that: rounds
  // at 1, 2, 3, 4 and 5s, with the one for 6s left pending.
  clock.advance(5s);
  EXPECT_EQ(rounds, 5);
}

TEST(ManualClock, PastDeadlineFiresAtOnceAndSetWallNowLeavesMonotonicTime) {
  ManualClock clock(std::chrono::system_clock::time_point{});
  bool fired = false;
  // The deadline is already reached, so the work runs inside schedule() without any advance().
  clock.schedule(clock.now(), [&] { fired = true; });
  EXPECT_TRUE(fired);

  const Clock::TimePoint before = clock.now();
  clock.setWallNow(Clock::WallTime{} + 24h);
  EXPECT_EQ(clock.now(), before);
  EXPECT_EQ(clock.wallNow(), Clock::WallTime{} + 24h);
}

TEST(CurrentClock, ScopedClocksInstallAndRestore) {
  auto real = platform::currentClock();
  EXPECT_NE(dynamic_cast<platform::SystemClock*>(real.get()), nullptr);
  {
    platform::ScopedManualClock manual;
    EXPECT_EQ(platform::currentClock().get(), &manual.clock());
    const auto t = platform::clockNow();
    manual.advance(20s);
    EXPECT_EQ(platform::clockNow(), t + 20s);
    {
      auto other = std::make_shared<ManualClock>();
      platform::ScopedClock scoped(other);
      EXPECT_EQ(platform::currentClock(), other);
    }
    EXPECT_EQ(platform::currentClock().get(), &manual.clock());
  }
  EXPECT_EQ(platform::currentClock(), real);
  // The call returns the clock it replaces, which is the real one again now that both scopes have
  // ended.
  EXPECT_EQ(platform::setCurrentClock(nullptr), real);  // nullptr means the real clock
  EXPECT_EQ(platform::currentClock(), real);
}

TEST(SystemClock, FiresOnItsOwnThreadAndCancelHolds) {
  platform::SystemClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> fired;
  auto record = [&](int tag) {
    return [&, tag] {
      std::lock_guard lock(mutex);
      fired.push_back(tag);
      cv.notify_all();
    };
  };
  // Cancelled long before it is due.
  const Clock::TimerId cancelled = clock.schedule(clock.now() + 1h, record(0));
  clock.schedule(clock.now() + 2ms, record(2));
  clock.schedule(clock.now() + 1ms, record(1));
  clock.cancel(cancelled);
  // Work that fired before this lock is not missed, because wait_for() tests the count before it
  // sleeps. The 10s only bound a failing run.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired.size() == 2; }));
  // Order is the manual clock's business; a loaded machine may pass both deadlines at once here.
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(SystemClock, AnEarlierDeadlineWakesTheThreadSleepingTowardsALaterOne) {
  platform::SystemClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  clock.schedule(clock.now() + 1h, [] {});
  // Let the clock's thread go to sleep until the hour is up.
  std::this_thread::sleep_for(50ms);
  clock.schedule(clock.now() + 1ms, [&] {
    std::lock_guard lock(mutex);
    fired = true;
    cv.notify_all();
  });
  // A later deadline leaves the thread asleep; an earlier one must not.
  clock.schedule(clock.now() + 2h, [] {});
  std::unique_lock lock(mutex);
  // The limit is far short of the hour, so this succeeds only if the 1ms deadline cut the thread's
  // sleep short.
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return fired; }));
}

}  // namespace
}  // namespace kuile::test
