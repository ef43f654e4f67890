#include "platform/dispatch/Clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

namespace {

// Deadlines ordered by time, then by the order they were scheduled, so equal deadlines fire FIFO.
using Key = std::pair<Clock::TimePoint, Clock::TimerId>;
using Entries = std::map<Key, std::function<void()>>;

Entries::iterator findId(Entries& entries, Clock::TimerId id) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first.second == id) return it;
  }
  return entries.end();
}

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
  std::thread thread;

  void loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (entries.empty()) {
        wake.wait(lock);
        continue;
      }
      auto first = entries.begin();
      TimePoint deadline = first->first.first;
      if (std::chrono::steady_clock::now() < deadline) {
        wake.wait_until(lock, deadline);
        continue;
      }
      auto fire = std::move(first->second);
      entries.erase(first);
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
      state_->entries.emplace(Key{deadline, id}, std::move(fire));
      if (!state_->thread.joinable() && !state_->stopping) {
        // Started on first use so that a process that never delays anything has no extra thread.
        state_->thread = std::thread([state = state_] { state->loop(); });
      }
      state_->wake.notify_all();
      return id;
    }
  }
  fire();
  return id;
}

void SystemClock::cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed outside the lock: its captures may do anything
  std::lock_guard lock(state_->mutex);
  auto it = findId(state_->entries, id);
  if (it != state_->entries.end()) {
    dropped = std::move(it->second);
    state_->entries.erase(it);
  }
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

ManualClock::ManualClock(WallTime wallStart) : state_(std::make_unique<State>()) {
  state_->wall = wallStart;
}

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
      state_->entries.emplace(Key{deadline, id}, std::move(fire));
      return id;
    }
  }
  fire();
  return id;
}

void ManualClock::cancel(TimerId id) {
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  auto it = findId(state_->entries, id);
  if (it != state_->entries.end()) {
    dropped = std::move(it->second);
    state_->entries.erase(it);
  }
}

void ManualClock::advance(Duration by) {
  if (by <= Duration::zero()) return;
  std::lock_guard advancing(state_->advancing);
  std::unique_lock lock(state_->mutex);
  const TimePoint target = state_->now + by;
  for (;;) {
    auto first = state_->entries.begin();
    if (first == state_->entries.end() || first->first.first > target) break;
    // Step to the deadline itself, so that work scheduled from a firing (a repeating timer's next
    // round) counts from the moment it fired.
    const TimePoint at = first->first.first;
    state_->wall += std::chrono::duration_cast<WallTime::duration>(at - state_->now);
    state_->now = at;
    auto fire = std::move(first->second);
    state_->entries.erase(first);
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
