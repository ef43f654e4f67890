/*
 * Converts seconds to clock ticks and adds them to a time, clamping at both steps.
 */
#include "platform/dispatch/WallSeconds.h"

namespace platform {

std::chrono::system_clock::duration wallSeconds(int64_t seconds) {
  using D = std::chrono::system_clock::duration;
  // With nanosecond ticks this is 9223372036, so 9223372037 yields D::max().
  constexpr int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(D::max()).count();
  if (seconds > limit) return D::max();
  if (seconds < -limit) return D::min();
  return std::chrono::seconds(seconds);
}

std::chrono::system_clock::time_point wallTimeAfter(std::chrono::system_clock::time_point t, int64_t seconds) {
  using D = std::chrono::system_clock::duration;
  using T = std::chrono::system_clock::time_point;
  const D by = wallSeconds(seconds);
  const D since = t.time_since_epoch();
  // Compared by subtraction, which stays in range for a positive `by`; since + by could overflow.
  if (by > D::zero() && since > D::max() - by) return T::max();
  if (by < D::zero() && since < D::min() - by) return T::min();
  return t + by;
}

}  // namespace platform
