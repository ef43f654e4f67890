#pragma once
// The forms a KUILE_* setting's value takes, one reader each. Every setting is checked with the form
// the table (platform/settings/Settings.h) gives it, and the code that uses a value parses it with
// the same reader, so what is refused at the start and what a library falls back on never differ.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::forms {

// Text a person or a server reads: UTF-8 without control characters (C0, DEL, C1, direction
// marks and overrides, line separators: platform/text/Utf8.h), at most 256 bytes.
bool text(std::string_view value);
// An id, key or secret handed on as it is: 1 to 256 visible ASCII characters (no blank).
bool token(std::string_view value);
// A decimal number from 1 to 4294967295, digits only.
std::optional<uint32_t> number32(std::string_view value);
// A TCP port, 1 to 65535, digits only.
std::optional<uint16_t> port(std::string_view value);
// A host: a name (labels of letters, digits, '-' and '_' joined by '.', at most 253 characters,
// none empty or starting with '-'), an IPv4 address (a name whose last label is a number must be
// one), or an IPv6 address in brackets ("[::1]"): without them its colons would read as a port's.
struct HostName {
  std::string name;   // the name or address, without brackets: what a socket connects to
  bool ipv6 = false;  // an IPv6 address
  // As an address's authority writes it: an IPv6 address in brackets.
  std::string inUrl() const { return ipv6 ? "[" + name + "]" : name; }
};
std::optional<HostName> host(std::string_view value);
// "host:port", split at the ':' after the host (an IPv6 host in brackets: "[::1]:8080").
std::optional<std::pair<HostName, uint16_t>> hostPort(std::string_view value);
// "http://" or "https://", a host and an optional port, and nothing after it but a '/'; read as the
// HTTP client reads it (platform/net/HttpAddress.h), without a user part.
bool httpOrigin(std::string_view value);
// An absolute http or https address with a host, read as the HTTP client reads it.
bool httpUrl(std::string_view value);
// A number of seconds above 0, at most 86400 ("2", "0.5").
std::optional<double> seconds(std::string_view value);
// Any path (the folders are checked when the app makes them).
bool path(std::string_view value);
// A folder that exists.
bool folder(std::string_view value);
// Exactly `digits` hexadecimal digits, either case.
bool hexDigits(std::string_view value, std::size_t digits);
// The login server's public key: an uncompressed point, 98 hexadecimal digits starting 04.
bool uncompressedPointHex(std::string_view value);
// The fallback public key: a compressed point, 50 hexadecimal digits starting 02 or 03.
bool compressedPointHex(std::string_view value);
// A share key: 32 hexadecimal digits.
bool shareKeyHex(std::string_view value);
// A URL scheme name: a letter, then letters, digits, '+', '-' or '.', at most 64.
bool schemeName(std::string_view value);
// A version: numbers joined by dots ("9.0", "10.3.1").
bool versionText(std::string_view value);
// A hardware address: six bytes in hexadecimal, joined by ':' or '-'.
bool hardwareAddress(std::string_view value);
// A mobile country code (3 digits) and network code (2 or 3 digits).
bool countryCode(std::string_view value);
bool networkCode(std::string_view value);
// A screen: "WIDTHxHEIGHT@SCALE", points above 0 up to 100000 and a scale above 0 up to 10.
struct ScreenSize {
  double width, height, scale;
};
std::optional<ScreenSize> screen(std::string_view value);
// The device's kind: "pad" or "phone".
bool idiom(std::string_view value);

}  // namespace platform::forms
