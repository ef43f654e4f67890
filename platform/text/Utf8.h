#pragma once
// Checking text that comes from outside before it is taken as UTF-8.

#include <string_view>

namespace platform {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text);

}  // namespace platform
