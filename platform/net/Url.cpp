/*
 * Splits the text of an absolute URL into its parts and turns local paths into file URLs and back.
 * parse() checks the text as a whole, then cuts it up in a fixed order: scheme, fragment, query,
 * authority, and what is left is the path. Only scheme and host are changed, to lower case; the
 * full text is kept as given beside the parts. Escapes are decoded on demand, by filePath(), while
 * fileUrl() encodes a path and sends the result through parse() like any other text.
 */
#include "platform/net/Url.h"

#include <cctype>

#include "platform/text/Ascii.h"
#include "platform/text/Hex.h"
#include "platform/text/Utf8.h"

namespace platform {
namespace {}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '+' is copied like any other character; it does not become a blank.
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "%4" i is 0 and the size 2, so 2 >= 2 refuses it,
    // while "%41" passes and gives 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é/b" gives "%C3%A9/b"
// with '/' in keep. The cast to unsigned char is needed because isalnum is undefined for negative
// values.
std::string percentEncode(std::string_view text, std::string_view keep) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      appendHex(out, u, HexCase::Upper);
    }
  }
  return out;
}

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxLength) return std::nullopt;
  for (const char c : text) {
    // Blanks and control characters are not part of a URL; a caller must encode them.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  // Bytes that are not UTF-8 would reach pages and logs raw; such text is not a URL.
  if (!isValidUtf8(text)) return std::nullopt;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Url url;
  url.text_ = std::string(text);
  url.scheme_ = lowercased(scheme);
  std::string_view rest = text.substr(colon + 1);

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const bool needsAuthority = url.isHttp() || url.isFileUrl();
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path_ = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    // User and password are dropped from the host, though they stay in text_. The last '@' counts,
    // so "u@x@h" gives host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 address holds colons of its own, so the port is looked for only after the
    // ']'. The brackets stay in the host.
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      authority.remove_prefix(close + 1);
    } else {
      const auto pc = authority.rfind(':');
      host = authority.substr(0, pc);
      authority = pc == std::string_view::npos ? std::string_view() : authority.substr(pc);
    }
    if (!authority.empty()) {
      if (authority.front() != ':') return std::nullopt;
      authority.remove_prefix(1);
      if (!authority.empty()) {
        // Five digits at most keep the sum far from overflow; 99999 still fits and is refused by
        // the range check below. A bare "host:" leaves the port unset.
        if (authority.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (const char c : authority) {
          if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
          value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return std::nullopt;
        url.port_ = static_cast<uint16_t>(value);
      }
    }
    url.host_ = lowercased(host);
    if (url.isHttp() && url.host_.empty()) return std::nullopt;
  } else {
    if (needsAuthority) return std::nullopt;
    url.path_ = std::string(rest);
  }
  return url;
}

Url Url::fileUrl(const std::filesystem::path& absolutePath) {
  // '%', '?' and '#' are not in the kept set, so a file name holding them comes out escaped and
  // parse() cannot mistake it for an escape, a query or a fragment.
  return *parse("file://" + percentEncode(absolutePath.string(), "/:@!$&'()*+,;="));
}

std::optional<std::filesystem::path> Url::filePath() const {
  if (!isFileUrl()) return std::nullopt;
  auto decoded = percentDecode(path_);
  if (!decoded || decoded->empty()) return std::nullopt;
  // "%00" decodes to a NUL byte, at which system calls would end the path and so open a different
  // file.
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(*decoded);
}

std::string Url::withoutFragment() const {
  const auto hash = text_.find('#');
  return hash == std::string::npos ? text_ : text_.substr(0, hash);
}

}  // namespace platform
