#pragma once
// Dispatch: labelled serial queues, the main queue the app runs its loop on, timer sources and
// delayed calls that can be cancelled by target. Every delay follows the current Clock (Clock.h).
//
// The rules. Each has a test of its name in tests/platform/dispatch/DispatchRules_test.cpp.
//  1. OneItemAtATime: a queue's work runs on the queue's own thread, one piece at a time: items
//     posted with async and after, the work of a sync, timers, and handlers of asio objects on its
//     ioContext(). A serial queue's thread is a worker of its own; the main queue's is the main
//     thread (the process's first).
//  2. AsyncInPostingOrder: work posted from one thread runs in the order it was posted.
//  3. SyncRunsAfterWorkPostedBefore: sync(f) runs f on the queue after everything posted to it
//     before the call, and returns once f has run; the caller's thread waits meanwhile.
//  4. MainQueueWorkRunsOnTheMainThread: async work, delays, timers and syncs from any thread onto
//     the main queue all run on the main thread, inside MainQueue::run, runUntilIdle or runUntil, or
//     the loop of the driver that owns the main thread.
//  5. SyncOntoAHeldQueueIsRefused: a sync that could never run (onto the queue the caller runs on,
//     or onto one whose own sync waits for the caller, through any chain of syncs) returns Refused,
//     logged, without running its work.
//  6. CompletionHandlersAreItems: a completion (an asio handler on a queue's context, a delegate's
//     event posted to a queue) runs as an item of that queue: it may post, sync onto other queues,
//     start the next exchange and release the object that called it, and never runs inside the
//     call that started the exchange. Any piece of a queue's work that throws fails as an item
//     fails: logged, and the queue goes on with the next.
//  7. DroppingAQueueNeverWaitsAndItLivesWhileWorkIsPostedOnIt: dropping a serial queue's last
//     reference returns at once, wherever it is dropped. Work posted with async, with after (once
//     due) and with sync holds its queue until it has run, so the queue lives while work is posted
//     on it: in that work currentShared() is the queue, and what the work posts runs too. Then the
//     queue's thread ends the loop and frees the queue; current() names it in all of its work,
//     handlers of its context included. Delays not yet due when it goes are dropped, as are
//     handlers still outstanding on its context (asio timers, sockets). A caller that needs the
//     work finished waits for it explicitly (a sync, say). A sync that can no longer run returns
//     ShutDown, unrun: onto a queue that has no thread, or onto the main queue once the app's loop
//     has ended (MainQueue::shutDown), the syncs already waiting then included.

#include <chrono>
#include <cstddef>
#include <cstdint>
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

enum class SyncResult {
  Ok,        // the work ran
  Refused,   // the work could never run (rule 5): not run
  ShutDown,  // the queue is shutting down, has no thread, or is the main queue after the app's end: not run
};

// A line for logs and test failures, e.g. "sync refused: the caller is already on that queue (it
// would deadlock)".
std::string_view describe(SyncResult result);

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  using Work = std::function<void()>;

  // A new serial queue with a thread of its own. When no thread can be started (the system's limit),
  // that is logged and the queue is born shut down: its work is dropped and its syncs return ShutDown.
  static std::shared_ptr<DispatchQueue> create(std::string label);

  // The main queue, labelled "main".
  static std::shared_ptr<DispatchQueue> main();

  // The queue whose work the calling thread runs (the main queue on the main thread), or nullptr on
  // a thread that belongs to no queue. Valid through all of that work: a serial queue is freed by
  // its own thread, once its loop has ended (rule 7).
  static DispatchQueue* current();
  // The same as a reference that keeps the queue alive (for answering later on the caller's
  // queue). In work posted with async, after or sync it is the queue; nullptr on a thread that
  // belongs to no queue, or in a handler of the queue's context once its last reference has gone.
  static std::shared_ptr<DispatchQueue> currentShared();

  // Dropping the last reference that create() handed out returns at once (rule 7): the queue takes
  // no more work and its thread ends the loop once the work posted has run, then destroys the
  // queue. A queue without a thread is destroyed by the drop.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const;
  bool isMain() const;
  // True when current() is this queue.
  bool isCurrent() const;

  // Posts `work`; returns at once. Safe from any thread. The work holds the queue until it has run.
  // Posts after shut-down are dropped: from a handler of the queue's context once its last reference
  // has gone, onto a queue without a thread, onto the main queue after the app's end.
  void async(Work work);

  // Runs `work` on the queue after everything posted before, and returns once it ran (rule 3);
  // inside it current() is this queue. Refused when it could never run (rule 5), the main queue
  // from the main thread included. Not detected: two threads that each run one queue's work and
  // sync onto the other's (a lock-order fault of the caller).
  SyncResult sync(const Work& work);

  // Runs `work` here and now as a piece of this queue's work that is not an item of its own (a
  // delegate called inside a completion, on the queue's thread): what it throws is logged as a
  // failed item is, and the caller goes on.
  void runAsItem(const Work& work);

  // Posts `work` once `delay` has passed on the current clock (delay <= 0: at once). Until then it
  // does not hold the queue: dropped if the queue has gone by then.
  void after(Clock::Duration delay, Work work);

  // The io_context behind the queue, for asio objects whose handlers must run as the queue's work
  // (sockets, timers); include <asio.hpp> to use it. Such objects must go before the queue: its
  // destruction stops the context even with operations outstanding.
  asio::io_context& ioContext();

  struct Impl;
  explicit DispatchQueue(std::shared_ptr<Impl> impl);  // use create() / main()

 private:
  friend std::size_t waitingSyncsForTesting(const DispatchQueue& queue);  // DispatchTesting.h
  // What dropping the last reference does: the deleter of the references create() hands out.
  static void drop(DispatchQueue* queue);
  // A reference to this queue; nullptr once its last reference has gone.
  std::shared_ptr<DispatchQueue> alive();
  // async and after's post: `epoch` is the main queue's at the time of asking (resetForTesting).
  void post(Work work, std::uint64_t epoch);

  std::shared_ptr<Impl> impl_;
};

// The main loop. The app calls run() on the main thread; tests drive it with runUntilIdle and
// runUntil. All of these must be called on the main thread outside main-queue work, and return at
// once elsewhere.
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

  // The app's end: the main loop will not turn again (applicationMain calls it once run() has
  // returned). Work posted to the main queue from then on is dropped, and its syncs, those already
  // waiting among them, return ShutDown without running their work.
  static void shutDown();

  // Drops work posted to the main queue with async and after (delayed work included), forgets a
  // pending stop() and opens a queue that was shut down: for tests, between cases. Timers and
  // DelayedCalls are cancelled by their owners.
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
