#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/Dispatch.h"
#include "platform/log/SystemLog.h"

namespace platform {

namespace {
// A shorter interval would let one advance of a manual clock, or a late real clock, spin.
constexpr Clock::Duration kMinimumInterval = std::chrono::milliseconds(1);

using ClockEntry = std::optional<std::pair<std::shared_ptr<Clock>, Clock::TimerId>>;
}  // namespace

struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
  std::shared_ptr<DispatchQueue> queue;
  mutable std::mutex mutex;
  std::function<void()> handler;
  std::function<void()> cancelHandler;
  std::shared_ptr<Clock> clock;  // the clock current when the timer was armed
  bool armed = false;            // a deadline is still to come
  bool cancelled = false;
  bool missed = false;   // a firing fell due while suspended
  int suspendCount = 1;  // created suspended
  Clock::TimePoint deadline{};
  Clock::Duration interval{};
  // Moves on with setTimer and cancel: handler runs posted for an older arming are dropped.
  std::uint64_t generation = 0;
  // Moves on with every clock entry made and with suspend: only the newest entry may fire.
  std::uint64_t round = 0;
  std::optional<Clock::TimerId> scheduled;
  std::atomic<std::uint64_t> fires{0};

  struct Arm {
    std::shared_ptr<Clock> clock;
    Clock::TimePoint deadline;
    std::uint64_t round;
  };

  // With the lock held: what to hand the clock once the lock is released.
  std::optional<Arm> armLocked() {
    if (!armed || cancelled || suspendCount > 0 || !clock) return std::nullopt;
    return Arm{clock, deadline, ++round};
  }

  // With the lock held: takes out the clock entry, to be cancelled once the lock is released.
  ClockEntry unscheduleLocked() {
    ++round;
    if (!scheduled || !clock) return std::nullopt;
    ClockEntry out = std::make_pair(clock, *scheduled);
    scheduled.reset();
    return out;
  }

  void schedule(const std::optional<Arm>& arm) {
    if (!arm) return;
    std::weak_ptr<State> weak = weak_from_this();
    const std::uint64_t r = arm->round;
    // The clock fires at once for a deadline already passed, and fired() takes the lock: so this is
    // called with the lock released.
    Clock::TimerId id = arm->clock->schedule(arm->deadline, [weak, r] {
      if (auto self = weak.lock()) self->fired(r);
    });
    std::lock_guard lock(mutex);
    if (round == r) scheduled = id;
  }

  void postHandler(std::uint64_t gen) {
    std::weak_ptr<State> weak = weak_from_this();
    queue->async([weak, gen] {
      if (auto self = weak.lock()) self->runHandler(gen);
    });
  }

  // On the clock's side: post the handler and arm the next round.
  void fired(std::uint64_t r) {
    std::optional<Arm> next;
    std::uint64_t gen;
    {
      std::lock_guard lock(mutex);
      if (r != round || cancelled) return;
      scheduled.reset();
      gen = generation;
      if (interval > Clock::Duration::zero()) {
        deadline += interval;
        // A real clock that fell behind skips the rounds it missed rather than firing in a burst.
        const Clock::TimePoint now = clock->now();
        if (deadline <= now) deadline = now + interval;
        next = armLocked();
      } else {
        armed = false;
      }
    }
    postHandler(gen);
    schedule(next);
  }

  void runHandler(std::uint64_t gen) {
    std::function<void()> h;
    {
      std::lock_guard lock(mutex);
      if (gen != generation || cancelled) return;
      if (suspendCount > 0) {
        missed = true;
        return;
      }
      h = handler;
    }
    if (h) h();
    fires.fetch_add(1);
  }
};

TimerSource::TimerSource(std::shared_ptr<DispatchQueue> queue) : state_(std::make_shared<State>()) {
  state_->queue = queue ? std::move(queue) : DispatchQueue::main();
}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::setTimer(Clock::Duration start, Clock::Duration interval) {
  std::optional<State::Arm> arm;
  ClockEntry old;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    old = state_->unscheduleLocked();
    state_->clock = currentClock();
    state_->deadline = state_->clock->now() + std::max(start, Clock::Duration::zero());
    state_->interval =
        interval > Clock::Duration::zero() ? std::max(interval, kMinimumInterval) : Clock::Duration::zero();
    state_->armed = true;
    state_->missed = false;
    ++state_->generation;
    arm = state_->armLocked();
  }
  if (old) old->first->cancel(old->second);
  state_->schedule(arm);
}

void TimerSource::setEventHandler(std::function<void()> handler) {
  std::function<void()> previous;
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  previous = std::move(state_->handler);
  state_->handler = std::move(handler);
}

void TimerSource::setCancelHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  if (!state_->cancelled) state_->cancelHandler = std::move(handler);
}

void TimerSource::resume() {
  std::optional<State::Arm> arm;
  bool deliverMissed = false;
  std::uint64_t gen;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    if (state_->suspendCount == 0) {
      systemLog("dispatch: timer resumed more often than suspended; ignored");
      return;
    }
    if (--state_->suspendCount > 0) return;
    deliverMissed = std::exchange(state_->missed, false);
    gen = state_->generation;
    arm = state_->armLocked();
  }
  if (deliverMissed) state_->postHandler(gen);
  state_->schedule(arm);
}

void TimerSource::suspend() {
  ClockEntry old;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    if (state_->suspendCount++ > 0) return;
    old = state_->unscheduleLocked();
  }
  if (old) old->first->cancel(old->second);
}

void TimerSource::cancel() {
  std::function<void()> handler;
  std::function<void()> cancelHandler;
  ClockEntry old;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    ++state_->generation;
    old = state_->unscheduleLocked();
    handler = std::move(state_->handler);
    cancelHandler = std::move(state_->cancelHandler);
    state_->handler = nullptr;
    state_->cancelHandler = nullptr;
  }
  if (old) old->first->cancel(old->second);
  if (cancelHandler) state_->queue->async(std::move(cancelHandler));
  // `handler` is released here, outside the lock: what it captured may reach back into the timer.
}

bool TimerSource::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool TimerSource::isSuspended() const {
  std::lock_guard lock(state_->mutex);
  return state_->suspendCount > 0;
}

std::uint64_t TimerSource::fireCount() const { return state_->fires.load(); }

}  // namespace platform
