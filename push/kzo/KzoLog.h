#pragma once
// The Kzo library never fails its caller with an error: a failed check is written to the system log as
// two lines (the exception name and "<operation>, <number>: assert(<condition>) fail!") and work goes on.

#include <string_view>

namespace yrk {

inline constexpr std::string_view kKzoExceptionName = "PeluSerializableException";

// Logs one failed check of `operation` (e.g. "-[YrkKzoInputStream readBytes:]"); `number` tells the
// checks of one operation apart.
void kzoCheckFailed(std::string_view operation, int number, std::string_view condition);

}  // namespace yrk
