#pragma once
// Inside platform/dispatch only: a queue's state, and the calling thread's place among the queues,
// shared by the queue (DispatchQueue.cpp) and the main loop (MainQueue.cpp).

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace platform {

struct LoopEnd;

struct DispatchQueue::Impl {
  std::string label;
  bool isMain = false;
  // Every piece of the queue's work is a handler of this context, run by the queue's one thread.
  // Not hinted as single-threaded: with that hint asio keeps what a handler posts in a list of the
  // running thread's until the handler returns, so a sync whose work posted an item could return,
  // and its caller post the next sync, ahead of that item.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  // Set once a serial queue's loop has ended and its worker has let go of the queue.
  std::shared_ptr<LoopEnd> loopEnd;
  std::atomic<DispatchQueue*> owner{nullptr};
  std::atomic<bool> shuttingDown{false};
  // Work posted with async/after carries the epoch of its posting; resetForTesting moves the main
  // queue's on so that older work is dropped.
  std::atomic<std::uint64_t> epoch{0};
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
// Posts `work` to the queue, dropped when the queue's epoch has moved past `epoch` by the time it
// runs (DispatchQueue.cpp).
void postTo(std::shared_ptr<Impl> impl, DispatchQueue::Work work, std::uint64_t epoch);

}  // namespace dispatch_detail
}  // namespace platform
