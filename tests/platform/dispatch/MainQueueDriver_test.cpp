// Another event loop owning the main thread (as the desktop's toolkit loop does): posts, syncs from
// other threads and clock timers wake it, and stop() ends run().

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/dispatch/Dispatch.h"
#include "tests/platform/dispatch/FakeLoop.h"

namespace {
using namespace platform;
using namespace std::chrono_literals;
using kuile::test::FakeLoop;

TEST(MainQueueDriver, AnotherLoopRunsPostsSyncsAndTimersAndStopEndsIt) {
  auto loop = std::make_shared<FakeLoop>();
  MainQueue::setDriver(loop->driver());
  EXPECT_TRUE(MainQueue::hasDriver());

  bool posted = false, synced = false, timer = false;
  std::thread other([&] {
    DispatchQueue::main()->async([&] { posted = true; });
    // A sync from another thread runs when the other loop turns, on the main queue.
    EXPECT_EQ(DispatchQueue::main()->sync([&] { synced = DispatchQueue::main()->isCurrent(); }), SyncResult::Ok);
    DispatchQueue::main()->after(10ms, [&] {
      timer = true;
      MainQueue::stop();
    });
  });
  MainQueue::run();  // returns once the timer's stop() came
  other.join();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(synced);
  EXPECT_TRUE(timer);
  {
    std::lock_guard l(loop->m);
    EXPECT_GE(loop->wakes, 3);
  }

  // runUntil waits through the other loop as well.
  bool late = false;
  DispatchQueue::main()->after(5ms, [&] { late = true; });
  EXPECT_TRUE(MainQueue::runUntil([&] { return late; }, 10s));

  MainQueue::setDriver(std::nullopt);
  EXPECT_FALSE(MainQueue::hasDriver());
  MainQueue::resetForTesting();
}

}  // namespace
