#include "platform/settings/SettingForms.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "platform/device/NetworkInterfaces.h"
#include "platform/net/Url.h"
#include "platform/text/Hex.h"
#include "platform/text/Utf8.h"

namespace platform::forms {
namespace {

constexpr std::size_t kMaxText = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool allDigits(std::string_view s) {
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
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> positiveUpTo(std::string_view s, double max) {
  const auto v = decimal(s);
  if (!v || *v <= 0 || *v > max) return std::nullopt;
  return v;
}

bool ipv6(std::string_view s) {
  int colons = 0;
  for (const char c : s) {
    if (c == ':') ++colons;
    else if (c != '.' && hexDigitValue(c) < 0) return false;
  }
  return colons >= 2;
}

}  // namespace

bool text(std::string_view value) {
  if (value.size() > kMaxText || !isValidUtf8(value)) return false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool token(std::string_view value) {
  if (value.empty() || value.size() > kMaxText) return false;
  for (const char c : value) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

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
  if (ec != std::errc() || end != value.data() + value.size() || n == 0 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

bool host(std::string_view value) {
  if (value.empty() || value.size() > 253 || value.front() == '-' || value.front() == '.') return false;
  if (value.find(':') != std::string_view::npos) return ipv6(value);
  for (const char c : value) {
    if (!isAlpha(c) && !isDigit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

std::optional<std::pair<std::string, uint16_t>> hostPort(std::string_view value) {
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = value.substr(0, colon);
  const auto p = port(value.substr(colon + 1));
  if (!p || !host(name)) return std::nullopt;
  return std::make_pair(std::string(name), *p);
}

bool httpOrigin(std::string_view value) {
  if (!httpUrl(value)) return false;
  const auto url = Url::parse(value);
  if (url->query() || url->fragment()) return false;
  for (const char c : url->path()) {
    if (c != '/') return false;
  }
  // No user part: the host is all the authority names.
  const auto start = value.find("//") + 2;
  return value.substr(start, value.find('/', start) - start).find('@') == std::string_view::npos;
}

bool httpUrl(std::string_view value) {
  const auto url = Url::parse(value);
  return url && url->isHttp() && host(url->host()) && url->port().value_or(1) != 0;
}

std::optional<double> seconds(std::string_view value) { return positiveUpTo(value, 86400); }

bool path(std::string_view value) { return !value.empty(); }

bool folder(std::string_view value) {
  std::error_code ec;
  return !value.empty() && std::filesystem::is_directory(std::filesystem::path(value), ec);
}

bool hexDigits(std::string_view value, std::size_t digits) {
  if (value.size() != digits) return false;
  for (const char c : value) {
    if (hexDigitValue(c) < 0) return false;
  }
  return true;
}

bool uncompressedPointHex(std::string_view value) { return hexDigits(value, 98) && value.starts_with("04"); }

bool compressedPointHex(std::string_view value) {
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
  if (x == std::string_view::npos || at == std::string_view::npos || at < x) return std::nullopt;
  const auto w = positiveUpTo(value.substr(0, x), 100000);
  const auto h = positiveUpTo(value.substr(x + 1, at - x - 1), 100000);
  const auto s = positiveUpTo(value.substr(at + 1), 10);
  if (!w || !h || !s) return std::nullopt;
  return ScreenSize{*w, *h, *s};
}

bool idiom(std::string_view value) { return value == "pad" || value == "phone"; }

}  // namespace platform::forms
