#include "platform/text/ShownText.h"

#include <cstdio>

#include "platform/text/Hex.h"
#include "platform/text/Utf8.h"

namespace platform {
namespace {

// Where the user part of the authority starting at `authority` ends (at its last '@'), or npos when
// it has none. The authority runs to the first '/', '?', '#' or blank.
std::size_t userPartEnd(std::string_view text, std::size_t authority) {
  std::size_t at = std::string_view::npos;
  for (std::size_t i = authority; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' || c == '?' || c == '#' || c == ' ' || static_cast<unsigned char>(c) < 0x20) break;
    if (c == '@') at = i;
  }
  return at;
}

std::string masked(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t sep; (sep = text.find("://", i)) != std::string_view::npos;) {
    out.append(text.substr(i, sep + 3 - i));
    i = sep + 3;
    if (const std::size_t at = userPartEnd(text, i); at != std::string_view::npos) {
      out += "***";
      i = at;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string escaped(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = utf8CharAt(text, i);
    const auto byte = static_cast<uint8_t>(text[i]);
    if (!c.valid || c.codePoint < 0x20 || c.codePoint == 0x7F || (quoted && (byte == '"' || byte == '\\'))) {
      out += "\\x";
      appendHex(out, byte, HexCase::Lower);
      ++i;
      continue;
    }
    if (isControlCharacter(c.codePoint)) {
      char escaped[12];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c.codePoint));
      out += escaped;
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

}  // namespace

std::string shownText(std::string_view text, bool quoted) { return escaped(masked(text), quoted); }

std::string quotedShownText(std::string_view text, std::size_t maxBytes) {
  // Masked before the cut, so no part of a user part is left outside what is masked; cut at a
  // character's start, so the cut adds no broken byte of its own.
  const std::string whole = masked(text);
  std::size_t cut = 0;
  while (cut < whole.size() && cut < maxBytes) cut += utf8CharAt(whole, cut).length;
  std::string out = "\"" + escaped(std::string_view(whole).substr(0, cut), true) + "\"";
  if (cut < whole.size()) out += " (" + std::to_string(text.size()) + " bytes in all)";
  return out;
}

}  // namespace platform
