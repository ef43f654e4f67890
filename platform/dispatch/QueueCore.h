#pragma once
// Inside platform/dispatch only: a queue's state, and the calling thread's place among the queues,
// shared by the queue (DispatchQueue.cpp) and the main loop (MainQueue.cpp).

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace platform {

namespace dispatch_detail {
struct SyncWait;
}

struct DispatchQueue::Impl {
  std::string label;
  bool isMain = false;
  // Every piece of the queue's work is a handler of this context, run by the queue's one thread.
  // Not hinted as single-threaded: with that hint asio keeps what a handler posts in a list of the
  // running thread's until the handler returns, so a sync whose work posted an item could return,
  // and its caller post the next sync, ahead of that item.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  // The queue object: a serial queue's worker destroys it once the loop has ended.
  std::atomic<DispatchQueue*> owner{nullptr};
  // False for the main queue and for a serial queue that could get no thread.
  std::atomic<bool> hasThread{false};
  // Set once the queue's last reference has gone, when it was born without a thread, and for the
  // main queue at the app's end: no more work is taken.
  std::atomic<bool> shuttingDown{false};
  // Set by the drop's last item: the loop has ended for good.
  std::atomic<bool> ended{false};
  // The main queue's syncs still waiting, so that the app's end can answer them: the main loop does
  // not turn again to run them. Under `endMutex`, as is the main queue's `shuttingDown` change.
  std::mutex endMutex;
  std::vector<std::shared_ptr<dispatch_detail::SyncWait>> waitingSyncs;
  // Work posted with async/after carries the epoch of its posting; resetForTesting moves the main
  // queue's on so that older work is dropped.
  std::atomic<std::uint64_t> epoch{0};
  // Syncs whose work is posted and whose callers wait (waitingSyncsForTesting).
  std::atomic<std::size_t> syncsWaiting{0};
};

namespace dispatch_detail {

using Impl = DispatchQueue::Impl;

// The main queue's state (MainQueue.cpp); never destroyed.
Impl& mainImpl();
// For work just posted to `impl`: wakes the loop that owns the main thread, when one is set and
// `impl` is the main queue (MainQueue.cpp).
void wakeDriver(const Impl& impl);
// How many main-queue items are running on this thread (DispatchQueue.cpp): the main loop is not
// entered again from inside one.
int mainItemDepth();
// The main queue's end (MainQueue::shutDown) and its undoing for tests (DispatchQueue.cpp).
void shutDownMain(Impl& impl);
void reopenMain(Impl& impl);

// Inside a catch block: logs the work of `impl` that threw, as every failed piece of work is logged.
void reportThrown(const Impl& impl);

// Runs `turn` (one run or poll of the queue's context) to its end. A handler that throws fails as
// an item fails: logged, and the turn goes on with the next. Returns what `turn` returned, plus one
// for each handler that threw.
template <typename Turn>
std::size_t turnCatching(const Impl& impl, Turn&& turn) {
  std::size_t thrown = 0;
  for (;;) {
    try {
      return thrown + turn();
    } catch (...) {
      reportThrown(impl);
      ++thrown;
    }
  }
}

}  // namespace dispatch_detail
}  // namespace platform
