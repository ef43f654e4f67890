/*
 * Escapes text byte by byte for use in a URL and turns such escapes back into bytes. Both
 * directions require valid UTF-8 on the unescaped side: escaping tests its input, unescaping its
 * output.
 */
#include "openplatform/net/UrlEscaping.h"

#include "platform/text/Utf8.h"

namespace openplatform {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentEscape(std::string_view text, EscapeSet set) {
  if (!platform::isValidUtf8(text)) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || (set == EscapeSet::KeepApostropheAndAt && (c == '\'' || c == '@'))) {
      out.push_back(ch);
    } else {
      // A byte becomes "%" and its two halves as upper-case digits: a space (0x20) gives "%20".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> percentUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two digits must follow the "%", so "%4" at the end fails here before anything past the text
    // is read.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Tested on the whole result, because one character may span several escapes: "%C3%A9" is valid
  // only once both bytes are joined.
  if (!platform::isValidUtf8(out)) return std::nullopt;
  return out;
}

}  // namespace openplatform
