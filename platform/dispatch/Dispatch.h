#pragma once
// Dispatch: labelled serial queues, the main queue the app runs its loop on, timer sources and
// delayed calls that can be cancelled by target. Every delay follows the current Clock (Clock.h).
//
// Each serial queue is one thread running its own asio io_context; the main queue is an io_context
// that the main thread (the process's first thread) runs. Work on one queue runs one item at a time,
// in the order it was posted.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Clock.h"

namespace asio {
class io_context;
}

namespace platform {

class QueueExecutor;

enum class SyncResult {
  Ok,        // the work ran
  Refused,   // the caller is already on that queue (directly or through a chain of syncs): it
             // would deadlock, so the work did not run
  ShutDown,  // the queue is shutting down: the work did not run
};

// A line for logs and test failures, e.g. "sync refused: the caller is already on that queue (it
// would deadlock)".
std::string_view describe(SyncResult result);

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  using Work = std::function<void()>;

  // A new serial queue with its own thread.
  static std::shared_ptr<DispatchQueue> create(std::string label);

  // The main queue, labelled "main". Its work runs on the main thread, inside MainQueue::run,
  // runUntilIdle or runUntil.
  static std::shared_ptr<DispatchQueue> main();

  // The queue the calling code runs on, or nullptr on a thread that belongs to no queue. On the main
  // thread it is the main queue. Inside queue.sync(f), f sees `queue`, whatever thread it runs on.
  static DispatchQueue* current();
  // The same as a reference that keeps the queue alive (for answering later on the caller's
  // queue); nullptr on a thread that belongs to no queue, or when the queue is going away.
  static std::shared_ptr<DispatchQueue> currentShared();

  // Destruction runs the work already posted (so a log's last lines land), then ends the thread;
  // delayed work and timers not yet due are dropped, and syncs waiting on it return ShutDown. When
  // the last reference goes away on the queue's own thread, the thread finishes on its own.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const;
  bool isMain() const;
  // True when current() is this queue.
  bool isCurrent() const;

  // Posts `work`; returns at once. Safe from any thread. Posts after shut-down are dropped.
  void async(Work work);

  // Runs `work` while the queue is held for it, and returns once it ran (onto the main queue from
  // another thread, that is once the main loop turns; an idle serial queue is held at once, without
  // waking its thread). `work` runs on the calling thread, with current() returning this queue.
  // Refused (not run, logged) when the caller is already on this queue; that includes the main
  // queue called from the main thread. Not detected: two threads that each hold one queue and sync
  // onto the other's (a lock-order fault of the caller).
  SyncResult sync(const Work& work);

  // For work that wakes another thread, a packet sent to a peer say, asked for from inside
  // sync(f): `work` is kept and runs on this thread once the sync has let go of the queue, before
  // sync returns (true), so that what the woken thread sets off does not find the queue still held
  // and wait for it. False, and nothing kept, when this thread holds the queue otherwise (its own
  // thread, or no hold at all): the caller then does the work itself.
  bool deferUntilSyncEnds(Work work);

  // Posts `work` once `delay` has passed on the current clock (delay <= 0: at once).
  void after(Clock::Duration delay, Work work);

  // The io_context behind the queue, for asio objects whose handlers must run on this queue
  // (sockets, for instance); include <asio.hpp> to use it. Handlers posted straight to it see
  // current() == this queue. Such objects must go before the queue: its destruction stops the
  // context even with operations outstanding, so they cannot keep it alive. Such handlers are not
  // seen by sync, so once the context is handed out, a sync always waits for the queue's thread.
  asio::io_context& ioContext();
  // An executor of the same context whose handlers hold the queue as its items do: one at a time
  // with them and with syncs run on a caller's thread (platform/dispatch/QueueExecutor.h). Asio
  // objects that bind every completion handler to it (asio::bind_executor; the steps of composed
  // operations follow the handler's executor) take the context from it, not from ioContext(), and
  // a sync onto the idle queue then still runs in place. The same rule of going before the queue.
  QueueExecutor executor();

  struct Impl;
  explicit DispatchQueue(std::shared_ptr<Impl> impl);  // use create() / main()

 private:
  std::shared_ptr<Impl> impl_;
};

// The main loop. The app calls run() on the main thread; tests drive it with runUntilIdle and
// runUntil. All of these must be called on the main thread, and return at once elsewhere.
class MainQueue {
 public:
  static std::shared_ptr<DispatchQueue> queue() { return DispatchQueue::main(); }

  // Runs posted work until stop() (from any thread, or from work on the loop). A stop() made while
  // the loop was not running ends the next run() at once.
  static void run();
  static void stop();

  // Runs work that is ready, including work that work posts, until none is left; does not wait for
  // delays still in the future. Returns how many items ran.
  static std::size_t runUntilIdle();

  // Runs work until `predicate` is true or `timeout` of real time has passed; work posted from other
  // threads wakes it. The predicate is checked after each item and every few milliseconds, so it
  // may watch state that other threads change. Returns the predicate's last value.
  static bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

  // Another event loop (a desktop toolkit's) can own the main thread, so that the two are one loop:
  // while a driver is set, every post to the main queue calls `wake` (from the posting thread, so it
  // must be thread-safe and quick), and the driver's loop then calls runUntilIdle() on the main
  // thread. run() and runUntil() turn the driver's loop with `iterate(maxWait)`: one pass that
  // blocks at most `maxWait` (negative: until something happens). stop() wakes it. nullopt goes back
  // to the queue's own loop. Set it on the main thread while no loop runs.
  struct Driver {
    std::function<void()> wake;
    std::function<void(std::chrono::milliseconds maxWait)> iterate;
  };
  static void setDriver(std::optional<Driver> driver);
  static bool hasDriver();

  // Drops work posted to the main queue with async and after (delayed work included) and forgets a
  // pending stop(): for tests, between cases. Timers and DelayedCalls are cancelled by their owners.
  static void resetForTesting();
};

// A timer that runs its handler on a queue: first after `start`, then every `interval` (one-shot when
// the interval is zero). Created suspended, like a dispatch timer source: set it up, then resume().
// Follows the clock current at setTimer. Intervals under 1 ms count as 1 ms. The timer keeps its
// queue alive; destruction cancels it.
class TimerSource {
 public:
  // nullptr means the main queue.
  explicit TimerSource(std::shared_ptr<DispatchQueue> queue = nullptr);
  ~TimerSource();
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // Arms (or re-arms) the timer, counting from now.
  void setTimer(Clock::Duration start, Clock::Duration interval = Clock::Duration::zero());
  void setEventHandler(std::function<void()> handler);
  // Runs once on the queue when the timer is cancelled, after any handler already running.
  void setCancelHandler(std::function<void()> handler);

  // Suspend and resume nest like a counter; the timer fires only at zero. Firings that fall due
  // while suspended are merged into one, delivered on resume.
  void resume();
  void suspend();
  // Final: no handler starts after this (one already running finishes), and the handlers are
  // released.
  void cancel();
  bool isCancelled() const;
  bool isSuspended() const;
  // How many times the handler has run.
  std::uint64_t fireCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Delayed calls tied to a target object, so that all of one target's calls can be cancelled at once
// (a target cancels its own in its destructor). The target is only a key: it is never dereferenced.
class DelayedCalls {
 public:
  // Runs `work` on `queue` (nullptr: the main queue) once `delay` has passed on the current clock,
  // unless cancelAll(target) comes first. The queue is not kept alive: if it is gone by then, the
  // call is dropped.
  static void performAfter(const void* target, Clock::Duration delay, DispatchQueue::Work work,
                           std::shared_ptr<DispatchQueue> queue = nullptr);
  // Cancels every call of `target` that has not started; safe from any thread. A call that is
  // running is not interrupted.
  static void cancelAll(const void* target);
  // Calls of `target` still waiting.
  static std::size_t pendingCount(const void* target);
};

}  // namespace platform
