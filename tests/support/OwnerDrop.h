#pragma once
// An owner whose destructor waits for its queue (a sync) must not let work handed to it during that
// wait land behind the wait, where it would run on the freed owner. This drives that moment on
// purpose: the owner's queue is held back by an item, the owner is dropped on another thread (its
// destructor then waits behind that item), `handIn` hands the owner work meanwhile, and the queue
// is let go again only once the drop has returned. Work that got in behind the wait then runs on
// freed memory, which AddressSanitizer reports.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/DispatchTesting.h"
#include "tests/support/Bounded.h"

namespace kuile::test {

// "" when every step came within its bound, else the step that did not. `queue` is the owner's (a
// reference of the test's own: the owner's goes with it). `drop` runs on a thread of its own, which
// is left behind if it hangs: it must own what it captures.
inline std::string handInWhileTheOwnerIsDropped(std::shared_ptr<platform::DispatchQueue> queue,
                                                std::function<void()> drop, const std::function<void()>& handIn) {
  using namespace std::chrono_literals;
  struct Held {
    Gate first, second;
    std::promise<void> dropped;
  };
  auto held = std::make_shared<Held>();
  queue->async([held] { held->first.wait(30s); });
  std::thread([held, drop = std::move(drop)] {
    drop();
    held->dropped.set_value();
  }).detach();
  bool waiting = false;
  for (int i = 0; i < 20000 && !(waiting = platform::waitingSyncsForTesting(*queue) > 0); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  if (!waiting) {
    held->first.open();
    return "the owner's destructor never waited for its queue";
  }
  // Behind the destructor's wait: what is handed in now runs, if at all, after the owner is gone.
  queue->async([held] { held->second.wait(30s); });
  handIn();
  held->first.open();
  const bool dropped = held->dropped.get_future().wait_for(20s) == std::future_status::ready;
  held->second.open();
  if (!dropped) return "the drop did not return";
  if (!endsWithin([queue] { queue->sync([] {}); }, 20s)) return "the queue did not run what was handed in";
  return "";
}

}  // namespace kuile::test
