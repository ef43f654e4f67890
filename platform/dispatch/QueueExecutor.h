#pragma once
// The executor of DispatchQueue::executor(): runs asio handlers on the queue's thread holding the
// queue, as the queue's own items run. With every handler of an asio object bound to it, the
// object's completions and its callers' syncs take turns on the queue's lock, so a sync onto the
// idle queue runs on the caller's thread instead of waking the queue's thread twice (see
// DispatchQueue::ioContext for the other way). Include it only where asio is used.

#include <asio.hpp>

#include <functional>
#include <type_traits>
#include <utility>

#include "platform/dispatch/Dispatch.h"

namespace platform {

// Runs `call(arg)` holding the queue: its lock is taken unless this thread holds it already (a
// handler dispatched from inside the queue's own work), and what the call throws is logged and
// dropped, as for an item.
void runHoldingQueue(DispatchQueue::Impl& queue, void (*call)(void*), void* arg);

class QueueExecutor {
 public:
  QueueExecutor(DispatchQueue::Impl& queue, asio::io_context& io) noexcept
      : queue_(&queue), inner_(io.get_executor()) {}

  asio::io_context& context() const noexcept { return inner_.context(); }

  // For work of the queue that falls due while a caller holds it through sync(f), asked for on that
  // caller's thread (inside f, or inside work kept here): `work` is kept and runs on this thread,
  // still holding the queue, once f has returned and before the sync lets go (true), instead of
  // being posted to the queue's thread, which would only wake to wait for the caller. False, and
  // nothing kept, when this thread holds the queue otherwise (its own thread, or no hold at all).
  bool beforeSyncEnds(std::function<void()> work) const;
  asio::io_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }

  // On the queue's thread, inside the context's run (asio completes handlers there), the handler
  // runs at once; from elsewhere it is posted to the context.
  template <typename F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, [queue = queue_, f = std::forward<F>(f)]() mutable {
      using Call = std::decay_t<F>;
      runHoldingQueue(
          *queue, [](void* p) { (*static_cast<Call*>(p))(); }, &f);
    });
  }

  friend bool operator==(const QueueExecutor& a, const QueueExecutor& b) noexcept {
    return a.queue_ == b.queue_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const QueueExecutor& a, const QueueExecutor& b) noexcept { return !(a == b); }

 private:
  DispatchQueue::Impl* queue_;
  asio::io_context::executor_type inner_;
};

}  // namespace platform
