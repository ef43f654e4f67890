#pragma once
// Calendar times moved by a count of seconds from outside (a cookie's Max-Age, a cache's max-age,
// a stored stamp). Such a count can name more seconds than the calendar clock's 64-bit
// nanoseconds hold; these hold it to the clock's range instead of letting it wrap.

#include <chrono>
#include <cstdint>

namespace platform {

// `seconds` as a duration of the calendar clock, held to its range.
std::chrono::system_clock::duration wallSeconds(int64_t seconds);
// `t` moved by `seconds`, saturating at the calendar clock's first and last time.
std::chrono::system_clock::time_point wallTimeAfter(std::chrono::system_clock::time_point t, int64_t seconds);

}  // namespace platform
