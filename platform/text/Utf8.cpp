#include "platform/text/Utf8.h"

#include <cstddef>
#include <cstdint>

namespace platform {

Utf8Char utf8CharAt(std::string_view s, size_t i) {
  Utf8Char out;
  if (i >= s.size()) return out;
  const auto c = static_cast<uint8_t>(s[i]);
  size_t extra;
  uint32_t cp;
  if (c < 0x80) {
    return {c, 1, true};
  } else if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, cp = c & 0x07;
  } else {
    return out;
  }
  if (s.size() - i <= extra) return out;
  for (size_t k = 1; k <= extra; ++k) {
    const auto cc = static_cast<uint8_t>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return out;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return out;
  if (cp >= 0xD800 && cp <= 0xDFFF) return out;
  return {cp, extra + 1, true};
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = utf8CharAt(s, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

bool isControlCharacter(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isPrintableUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8CharAt(s, i);
    if (!c.valid || isControlCharacter(c.codePoint)) return false;
    i += c.length;
  }
  return true;
}

size_t utf16Length(std::string_view text) {
  if (!isValidUtf8(text)) return text.size();
  size_t n = 0;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xC0) != 0x80) n += u >= 0xF0 ? 2 : 1;
  }
  return n;
}

}  // namespace platform
