#include "platform/net/HttpAddress.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "platform/text/Ascii.h"
#include "platform/text/Utf8.h"

namespace platform {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, TextFree> held(raw);
  return std::string(raw);
}

}  // namespace

std::optional<HttpAddress> readHttpAddress(std::string_view text) {
  // The parser takes a C string: text with a zero in it is not what it would read.
  if (text.empty() || text.size() > 64 * 1024 || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!isPrintableUtf8(text)) return std::nullopt;
  // The parser reads "http:///p" as the host "p"; an address that names no host names none.
  if (const auto sep = text.find("://"); sep != std::string_view::npos && text.substr(sep + 3, 1) == "/") {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::nullopt;
  // No flags: a scheme must be written (none is guessed), as a request's address always has one.
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  HttpAddress address;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  address.scheme = lowercased(*scheme);
  if (address.scheme != "http" && address.scheme != "https") return std::nullopt;
  address.host = std::move(*host);
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    // The parser has read it as a number from 0 to 65535; 0 reaches no server.
    const long value = std::strtol(port->c_str(), nullptr, 10);
    if (value <= 0 || value > 65535) return std::nullopt;
    address.port = static_cast<uint16_t>(value);
  }
  address.hasUser = part(url.get(), CURLUPART_USER).has_value() || part(url.get(), CURLUPART_PASSWORD).has_value();
  address.path = part(url.get(), CURLUPART_PATH).value_or("/");
  address.hasQuery = part(url.get(), CURLUPART_QUERY).has_value();
  address.hasFragment = part(url.get(), CURLUPART_FRAGMENT).has_value();
  return address;
}

}  // namespace platform
