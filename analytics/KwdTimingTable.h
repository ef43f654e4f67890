#pragma once
// A table of open event timings by key (the custom and key-value forms share one), guarded: both
// builds keep one each. A start is refused for a key already open or when the table is full.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class KwdTimingTable {
 public:
  enum class Begin { Opened, Duplicate, Full };
  Begin begin(const std::string& key, uint32_t now, size_t capacity) {
    std::lock_guard guard(mutex_);
    opened_ = true;
    if (starts_.count(key) != 0) return Begin::Duplicate;
    if (starts_.size() >= capacity) return Begin::Full;
    starts_.emplace(key, now);
    return Begin::Opened;
  }
  // The start of the timing under `key`, which is closed; nullopt when none is open.
  std::optional<uint32_t> end(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto it = starts_.find(key);
    if (it == starts_.end()) return std::nullopt;
    const uint32_t start = it->second;
    starts_.erase(it);
    return start;
  }
  // A timing was started in this run (ends before any start do nothing, without a log line).
  bool everOpened() const {
    std::lock_guard guard(mutex_);
    return opened_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    starts_.clear();
    opened_ = false;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint32_t> starts_;
  bool opened_ = false;
};
