#pragma once
// A loop of a test's own standing in for a desktop toolkit's, as the main queue's driver: a pass
// sleeps until woken, then runs the main queue's ready work, so main-queue work from other threads
// runs only where posting wakes it. Its functions hold it: a clock's thread may still be inside a wake
// when the test has moved on.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/dispatch/Dispatch.h"

namespace kuile::test {

struct FakeLoop : std::enable_shared_from_this<FakeLoop> {
  std::mutex m;
  std::condition_variable cv;
  int wakes = 0;  // under `m`
  bool pending = false;

  void wake() {
    std::lock_guard l(m);
    ++wakes;
    pending = true;
    cv.notify_all();
  }
  void iterate(std::chrono::milliseconds maxWait) {
    {
      std::unique_lock l(m);
      auto ready = [this] { return pending; };
      if (maxWait.count() < 0) cv.wait(l, ready);
      else if (!cv.wait_for(l, maxWait, ready)) return;
      pending = false;
    }
    platform::MainQueue::runUntilIdle();
  }
  platform::MainQueue::Driver driver() {
    return {[self = shared_from_this()] { self->wake(); },
            [self = shared_from_this()](std::chrono::milliseconds maxWait) { self->iterate(maxWait); }};
  }
};

}  // namespace kuile::test
