#pragma once
// Checking text that comes from outside before it is taken as UTF-8.

#include <cstddef>
#include <string_view>

namespace platform {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text);

// The length of UTF-8 text in UTF-16 code units, the measure the phone's text limits use (a
// character outside the basic plane counts 2). Bytes of malformed text count one each.
size_t utf16Length(std::string_view text);

}  // namespace platform
