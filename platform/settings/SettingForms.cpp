/*
 * Checks settings typed as text and, where a number, host or screen size is wanted, converts them.
 * The bool functions answer whether the text has the right form, and the others return the parsed
 * value or nullopt. Numbers pass through a strict character test before std::from_chars converts
 * them, hosts are split into labels or given to inet_pton, and URLs and hardware addresses go to
 * the platform's own parsers. No state is kept between calls, so they can be used in any order;
 * only folder looks at the disk.
 */
#include "platform/settings/SettingForms.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <arpa/inet.h>

#include "platform/device/NetworkInterfaces.h"
#include "platform/net/HttpAddress.h"
#include "platform/text/Hex.h"
#include "platform/text/Utf8.h"

namespace platform::forms {
namespace {

// Counted in bytes, so text with multi-byte UTF-8 characters reaches the limit with fewer than 256
// characters.
constexpr std::size_t kMaxText = 256;

// Plain range tests accept ASCII alone whatever the locale, and need no cast for bytes above 0x7F.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool allDigits(std::string_view s) {
  // Callers rely on empty being refused: it is how versionText turns down "1..2", whose middle
  // part is empty.
  if (s.empty()) return false;
  for (const char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Digits with at most one '.' among them: no sign, exponent, blank or hexadecimal, which the C
// library's readers would take.
std::optional<double> decimal(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return std::nullopt;
  int dots = 0;
  for (const char c : s) {
    if (c == '.') ++dots;
    else if (!isDigit(c)) return std::nullopt;
  }
  if (dots > 1) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  // An overflowing number sets ec, and the end test makes sure the whole text was used.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The range excludes zero and includes max, so "0.0" fails while a value equal to max passes.
std::optional<double> positiveUpTo(std::string_view s, double max) {
  const auto v = decimal(s);
  if (!v || *v <= 0 || *v > max) return std::nullopt;
  return v;
}

// inet_pton needs a terminated string, which a view doesn't promise, hence the copy. The buffer's
// 16 bytes fit an IPv6 address, the larger of the two families.
template <int Family>
bool isAddress(std::string_view s) {
  if (s.size() > 45) return false;
  unsigned char bytes[16];
  return ::inet_pton(Family, std::string(s).c_str(), bytes) == 1;
}

// A hyphen may stand anywhere but first. Colons and brackets fail here, so host takes an IPv6
// address only in its bracketed form.
bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-') return false;
  for (const char c : label) {
    if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

bool text(std::string_view value) { return value.size() <= kMaxText && isPrintableUtf8(value); }

bool token(std::string_view value) {
  if (value.empty() || value.size() > kMaxText) return false;
  for (const char c : value) {
    // Bytes from 0x80 up are refused either way: negative where char is signed, above 0x7F where
    // it is not.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// Zero counts as a failure, as does overflow: "4294967296" sets ec. Leading zeros are accepted, so
// "007" gives 7.
std::optional<uint32_t> number32(std::string_view value) {
  if (!allDigits(value)) return std::nullopt;
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n == 0) return std::nullopt;
  return n;
}

std::optional<uint16_t> port(std::string_view value) {
  if (!allDigits(value)) return std::nullopt;
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The value is read into a wider type, so "65536" converts and is then refused by the range
  // test.
  if (ec != std::errc() || end != value.data() + value.size() || n == 0 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

std::optional<HostName> host(std::string_view value) {
  if (value.size() > 2 && value.front() == '[' && value.back() == ']') {
    const std::string_view inside = value.substr(1, value.size() - 2);
    if (!isAddress<AF_INET6>(inside)) return std::nullopt;
    // The brackets are dropped from the stored name; the flag records that it was an IPv6 address.
    return HostName{std::string(inside), true};
  }
  if (value.empty() || value.size() > 253) return std::nullopt;
  std::size_t start = 0;
  std::string_view last;
  for (;;) {
    const std::size_t dot = value.find('.', start);
    last = value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label fails, so a leading, doubled or trailing dot refuses the whole name.
    if (!isLabel(last)) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name never ends in a number: "1.2.3" or "300.1.1.1" would be looked up, and fail, as a name.
  if (allDigits(last) && !isAddress<AF_INET>(value)) return std::nullopt;
  return HostName{std::string(value), false};
}

std::optional<std::pair<HostName, uint16_t>> hostPort(std::string_view value) {
  // The port follows the host: after "]" for an IPv6 host, else after the only ':' there is.
  const std::size_t colon = value.starts_with('[') ? value.find("]:") + 1 : value.find(':');
  // A missing "]:" makes npos + 1 wrap to 0, so the zero test catches that as well as an empty
  // host such as ":80". In "[::1]:80" colon is 5, leaving "[::1]" and "80". With a second colon,
  // as in "a:1:80", port gets "1:80" and refuses it.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto p = port(value.substr(colon + 1));
  auto h = host(value.substr(0, colon));
  if (!p || !h) return std::nullopt;
  return std::make_pair(std::move(*h), *p);
}

bool httpOrigin(std::string_view value) {
  const auto address = readHttpAddress(value);
  if (!address || address->hasUser || address->hasQuery || address->hasFragment) return false;
  for (const char c : address->path) {
    // An origin has no path of its own, but slashes alone are tolerated.
    if (c != '/') return false;
  }
  return true;
}

bool httpUrl(std::string_view value) { return readHttpAddress(value).has_value(); }

std::optional<double> seconds(std::string_view value) { return positiveUpTo(value, 86400); }

bool path(std::string_view value) { return !value.empty(); }

bool folder(std::string_view value) {
  std::error_code ec;
  // The error_code overload makes a failed lookup come back as false instead of throwing.
  return !value.empty() && std::filesystem::is_directory(std::filesystem::path(value), ec);
}

bool hexDigits(std::string_view value, std::size_t digits) {
  if (value.size() != digits) return false;
  for (const char c : value) {
    if (hexDigitValue(c) < 0) return false;
  }
  return true;
}

// 98 digits are 49 bytes: the 04 marker and two 24-byte coordinates. Only the form is checked, not
// whether the point lies on a curve.
bool uncompressedPointHex(std::string_view value) { return hexDigits(value, 98) && value.starts_with("04"); }

bool compressedPointHex(std::string_view value) {
  // 50 digits are the marker byte and one 24-byte coordinate; 02 or 03 tells which of the two
  // possible points is meant.
  return hexDigits(value, 50) && (value.starts_with("02") || value.starts_with("03"));
}

bool shareKeyHex(std::string_view value) { return hexDigits(value, 32); }

bool schemeName(std::string_view value) {
  if (value.empty() || value.size() > 64 || !isAlpha(value.front())) return false;
  for (const char c : value) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool versionText(std::string_view value) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = value.find('.', start);
    if (!allDigits(value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    // The length is tested only once the last part has passed; "1.2." never gets here, because its
    // last part is empty.
    if (dot == std::string_view::npos) return value.size() <= 32;
    start = dot + 1;
  }
}

bool hardwareAddress(std::string_view value) { return parseHardwareAddress(value).has_value(); }

bool countryCode(std::string_view value) { return value.size() == 3 && allDigits(value); }

bool networkCode(std::string_view value) { return (value.size() == 2 || value.size() == 3) && allDigits(value); }

std::optional<ScreenSize> screen(std::string_view value) {
  const std::size_t x = value.find('x');
  const std::size_t at = value.find('@');
  // An '@' before the 'x' must be refused here, or the height's length, at - x - 1, would wrap
  // round. For "390x844@3", x is 3 and at is 7, giving "390", "844" and "3".
  if (x == std::string_view::npos || at == std::string_view::npos || at < x) return std::nullopt;
  const auto w = positiveUpTo(value.substr(0, x), 100000);
  const auto h = positiveUpTo(value.substr(x + 1, at - x - 1), 100000);
  const auto s = positiveUpTo(value.substr(at + 1), 10);
  if (!w || !h || !s) return std::nullopt;
  return ScreenSize{*w, *h, *s};
}

bool idiom(std::string_view value) { return value == "pad" || value == "phone"; }

}  // namespace platform::forms
