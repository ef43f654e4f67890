#pragma once
// The one clock every delay and timer of the dispatch service follows. The real clock is the default;
// tests install a ManualClock and advance it, so nothing time-based fires until they say so.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;  // monotonic: delays, timers, time-outs
  using WallTime = std::chrono::system_clock::time_point;   // calendar: dates, expiry stamps
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  virtual WallTime wallNow() const = 0;

  // Low-level hook the queues build on: calls `fire` once now() has reached `deadline` (a deadline
  // already reached fires at once). `fire` runs on a thread of the clock's own, or inside
  // ManualClock::advance, so it must only post work and never block. Returns an id for cancel(); a
  // cancelled id never fires afterwards. Callers should guard the posted work too (see DispatchQueue).
  virtual TimerId schedule(TimePoint deadline, std::function<void()> fire) = 0;
  virtual void cancel(TimerId id) = 0;
};

// The real clock: steady_clock and system_clock, deadlines kept by one background thread.
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;  // joins its thread; pending deadlines are dropped
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  TimePoint now() const override;
  WallTime wallNow() const override;
  TimerId schedule(TimePoint deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A clock that stands still until advanced. Advancing moves now() and wallNow() together and fires
// every deadline reached, in deadline order (a repeating timer fires once per interval passed).
// Fired work is posted to its queue: drive the main queue (MainQueue::runUntilIdle) or sync a
// serial queue to see it run.
class ManualClock final : public Clock {
 public:
  // now() starts at an arbitrary fixed point; wallNow() starts at `wallStart`.
  explicit ManualClock(WallTime wallStart = std::chrono::system_clock::now());
  ~ManualClock() override;  // pending deadlines are dropped
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  WallTime wallNow() const override;
  TimerId schedule(TimePoint deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;

  // Moves time forward by `by` (negative is ignored), firing what falls due on the way.
  void advance(Duration by);
  // Sets the calendar time alone, as when the user changes the date; the monotonic clock is untouched.
  void setWallNow(WallTime wall);
  // Deadlines not yet fired.
  std::size_t pendingCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide clock. Work that is scheduled follows the clock current when it was scheduled.
std::shared_ptr<Clock> currentClock();
// Installs `clock` (nullptr restores the real clock) and returns the previous one.
std::shared_ptr<Clock> setCurrentClock(std::shared_ptr<Clock> clock);

// Shorthands for currentClock()->now() and ->wallNow().
Clock::TimePoint clockNow();
Clock::WallTime wallClockNow();

// Installs a clock for its lifetime and restores the previous one afterwards.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

// Installs a fresh ManualClock for its lifetime: the usual fixture of a time-based test.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(Clock::WallTime wallStart = std::chrono::system_clock::now());
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;

  ManualClock& clock() { return *clock_; }
  void advance(Clock::Duration by) { clock_->advance(by); }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Clock> previous_;
};

}  // namespace platform
