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

// One character of UTF-8 text: its code point and its bytes. `length` is 1 and `valid` false where
// the bytes at that place are no well-formed character.
struct Utf8Char {
  char32_t codePoint = 0;
  size_t length = 1;
  bool valid = false;
};
Utf8Char utf8CharAt(std::string_view text, size_t at);

// A character that steers a terminal or the direction of the text around it instead of showing:
// C0 and DEL, C1 (U+009B starts a terminal command), the direction marks, embeddings, overrides
// and isolates, and the line and paragraph separators.
bool isControlCharacter(char32_t c);
// True when `text` is well-formed UTF-8 without any of them.
bool isPrintableUtf8(std::string_view text);

}  // namespace platform
