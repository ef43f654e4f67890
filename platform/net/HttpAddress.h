#pragma once
// An http or https address read the way the HTTP client's transfers read it (libcurl's own URL
// parser), so that a setting checked with it names exactly what a request will reach, an IPv6 host
// in brackets included ("http://[::1]:8080/r").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct HttpAddress {
  std::string scheme;  // "http" or "https"
  std::string host;    // as the address writes it: an IPv6 address keeps its brackets
  std::optional<uint16_t> port;
  bool hasUser = false;  // a user (and maybe a password) before the host
  std::string path;      // "/" when the address has none
  bool hasQuery = false;
  bool hasFragment = false;
};

// None for text the transfer would refuse, another scheme, an address without a host, or text that
// is not printable UTF-8 (a control character, a byte that is no character).
std::optional<HttpAddress> readHttpAddress(std::string_view text);

}  // namespace platform
