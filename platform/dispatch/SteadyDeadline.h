#pragma once
// A deadline on the steady clock from a time-out given from outside (a command line, a caller's "for
// ever"): such a count of milliseconds can name more than the clock's 64-bit nanoseconds hold.

#include <chrono>

namespace platform {

// `timeout` after `now`, held to the clock's range: one longer than it counts ends at its last time
// instead of wrapping, one below nothing at once.
inline std::chrono::steady_clock::time_point steadyDeadline(std::chrono::steady_clock::time_point now,
                                                            std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  const auto most =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  return timeout >= most ? std::chrono::steady_clock::time_point::max() : now + timeout;
}

}  // namespace platform
