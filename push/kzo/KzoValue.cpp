#include "push/kzo/KzoValue.h"

#include <cmath>

namespace yrk {

int64_t KzoNumber::realToInteger(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace yrk
