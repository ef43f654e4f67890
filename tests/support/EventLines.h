#pragma once
// Lines that callbacks write from whatever thread they run on, kept in the order they came, and a
// wait for a number of them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kuile::test {

class EventLines {
 public:
  // Notifies under the lock: a waiter that has seen its line may destroy this object at once, so
  // nothing of it may be touched after the lock is let go.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // True when at least `n` lines have come within `timeout`.
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace kuile::test
