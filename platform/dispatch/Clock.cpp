#include "platform/dispatch/Clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace platform {

namespace {

// Deadlines ordered by time, then by the order they were scheduled, so equal deadlines fire FIFO.
// Indexed by id too: every socket read and write cancels the time-out it scheduled.
class Entries {
 public:
  using Fire = std::function<void()>;

  bool empty() const { return byTime_.empty(); }
  std::size_t size() const { return byTime_.size(); }
  Clock::TimePoint firstDeadline() const { return byTime_.begin()->first.first; }

  void add(Clock::TimePoint deadline, Clock::TimerId id, Fire fire) {
    byTime_.emplace(Key{deadline, id}, std::move(fire));
    byId_.emplace(id, deadline);
  }
  // The first entry, taken out.
  Fire takeFirst() {
    auto first = byTime_.begin();
    Fire fire = std::move(first->second);
    byId_.erase(first->first.second);
    byTime_.erase(first);
    return fire;
  }
  // The entry of `id`, taken out; empty when it fired or was cancelled already.
  Fire take(Clock::TimerId id) {
    auto at = byId_.find(id);
    if (at == byId_.end()) return nullptr;
    auto it = byTime_.find(Key{at->second, id});
    byId_.erase(at);
    if (it == byTime_.end()) return nullptr;
    Fire fire = std::move(it->second);
    byTime_.erase(it);
    return fire;
  }
  void swap(Entries& other) {
    byTime_.swap(other.byTime_);
    byId_.swap(other.byId_);
  }

 private:
  using Key = std::pair<Clock::TimePoint, Clock::TimerId>;
  std::map<Key, Fire> byTime_;
  std::unordered_map<Clock::TimerId, Clock::TimePoint> byId_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// SystemClock: one thread sleeps until the earliest deadline and fires it. Fired functions only post
// to queues, so one thread serves every queue of the process.

struct SystemClock::State {
  std::mutex mutex;
  std::condition_variable wake;
  Entries entries;
  TimerId nextId = 1;
  bool stopping = false;
  // What the thread sleeps towards, while it sleeps: a deadline that is not earlier leaves it asleep.
  // Every socket operation schedules a time-out, almost always a later one, so waking the thread
  // for each would cost a thread switch per read and write.
  bool sleeping = false;
  TimePoint sleepingUntil = TimePoint::max();
  std::thread thread;

  void loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (entries.empty()) {
        sleeping = true;
        sleepingUntil = TimePoint::max();
        wake.wait(lock);
        sleeping = false;
        continue;
      }
      const TimePoint deadline = entries.firstDeadline();
      if (std::chrono::steady_clock::now() < deadline) {
        sleeping = true;
        sleepingUntil = deadline;
        wake.wait_until(lock, deadline);
        sleeping = false;
        continue;
      }
      auto fire = entries.takeFirst();
      lock.unlock();
      fire();
      fire = nullptr;  // release captures before taking the lock again
      lock.lock();
    }
  }
};

SystemClock::SystemClock() : state_(std::make_shared<State>()) {}

SystemClock::~SystemClock() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (state_->thread.joinable()) {
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      state_->thread.detach();  // the loop holds its own reference to the state
    } else {
      state_->thread.join();
    }
  }
}

Clock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }
Clock::WallTime SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

Clock::TimerId SystemClock::schedule(TimePoint deadline, std::function<void()> fire) {
  TimerId id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->nextId++;
    if (deadline > now()) {
      state_->entries.add(deadline, id, std::move(fire));
      if (!state_->thread.joinable() && !state_->stopping) {
        // Started on first use so that a process that never delays anything has no extra thread.
        state_->thread = std::thread([state = state_] { state->loop(); });
      } else if (state_->sleeping && deadline < state_->sleepingUntil) {
        // A thread that is not asleep looks at the entries again before it sleeps.
        state_->sleepingUntil = deadline;
        state_->wake.notify_all();
      }
      return id;
    }
  }
  fire();
  return id;
}

void SystemClock::cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed outside the lock: its captures may do anything
  std::lock_guard lock(state_->mutex);
  dropped = state_->entries.take(id);
}

// ---------------------------------------------------------------------------------------------
// ManualClock

struct ManualClock::State {
  mutable std::mutex mutex;
  std::mutex advancing;  // one advance at a time, so deadlines fire in order
  TimePoint now{std::chrono::hours(1)};
  WallTime wall;
  Entries entries;
  TimerId nextId = 1;
};

ManualClock::ManualClock(WallTime wallStart) : state_(std::make_unique<State>()) { state_->wall = wallStart; }

ManualClock::~ManualClock() {
  Entries dropped;
  std::lock_guard lock(state_->mutex);
  dropped.swap(state_->entries);
}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

Clock::WallTime ManualClock::wallNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

Clock::TimerId ManualClock::schedule(TimePoint deadline, std::function<void()> fire) {
  TimerId id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->nextId++;
    if (deadline > state_->now) {
      state_->entries.add(deadline, id, std::move(fire));
      return id;
    }
  }
  fire();
  return id;
}

void ManualClock::cancel(TimerId id) {
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  dropped = state_->entries.take(id);
}

void ManualClock::advance(Duration by) {
  if (by <= Duration::zero()) return;
  std::lock_guard advancing(state_->advancing);
  std::unique_lock lock(state_->mutex);
  const TimePoint target = state_->now + by;
  for (;;) {
    if (state_->entries.empty() || state_->entries.firstDeadline() > target) break;
    // Step to the deadline itself, so that work scheduled from a firing (a repeating timer's next
    // round) counts from the moment it fired.
    const TimePoint at = state_->entries.firstDeadline();
    state_->wall += std::chrono::duration_cast<WallTime::duration>(at - state_->now);
    state_->now = at;
    auto fire = state_->entries.takeFirst();
    lock.unlock();
    fire();
    fire = nullptr;
    lock.lock();
  }
  state_->wall += std::chrono::duration_cast<WallTime::duration>(target - state_->now);
  state_->now = target;
}

void ManualClock::setWallNow(WallTime wall) {
  std::lock_guard lock(state_->mutex);
  state_->wall = wall;
}

std::size_t ManualClock::pendingCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

// ---------------------------------------------------------------------------------------------
// The current clock

namespace {

struct Current {
  std::mutex mutex;
  std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
  std::shared_ptr<Clock> clock = system;
};

// Never destroyed: queues and timers may still ask for the clock while statics are torn down.
Current& current() {
  static Current* c = new Current;
  return *c;
}

}  // namespace

std::shared_ptr<Clock> currentClock() {
  Current& c = current();
  std::lock_guard lock(c.mutex);
  return c.clock;
}

std::shared_ptr<Clock> setCurrentClock(std::shared_ptr<Clock> clock) {
  Current& c = current();
  std::lock_guard lock(c.mutex);
  std::shared_ptr<Clock> previous = std::move(c.clock);
  c.clock = clock ? std::move(clock) : c.system;
  return previous;
}

Clock::TimePoint clockNow() { return currentClock()->now(); }
Clock::WallTime wallClockNow() { return currentClock()->wallNow(); }

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) : previous_(setCurrentClock(std::move(clock))) {}
ScopedClock::~ScopedClock() { setCurrentClock(std::move(previous_)); }

ScopedManualClock::ScopedManualClock(Clock::WallTime wallStart)
    : clock_(std::make_shared<ManualClock>(wallStart)), previous_(setCurrentClock(clock_)) {}
ScopedManualClock::~ScopedManualClock() { setCurrentClock(std::move(previous_)); }

}  // namespace platform
