// Cookies of HTTP answers. Input: the answering URL on the first line, then one "Set-Cookie"
// value per line. Each value is parsed alone and then the whole answer goes into a storage,
// which must hand back only cookies whose domain covers the host.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/Url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [first, rest] = fuzz::splitLine(fuzz::textOf(data, size));
  auto url = platform::Url::parse(first);
  if (!url) url = platform::Url::parse("https://www.example.com/path/page");
  platform::HttpHeaders headers;
  for (std::string_view lines = rest; !lines.empty();) {
    auto [line, more] = fuzz::splitLine(lines);
    lines = more;
    if (auto cookie = platform::HttpCookieStorage::parseSetCookie(line, *url)) {
      if (cookie->name.empty() && cookie->value.empty()) std::abort();
    }
    headers.emplace_back("Set-Cookie", std::string(line));
  }
  platform::HttpCookieStorage storage;
  storage.setCookieAcceptPolicy(platform::HttpCookieAcceptPolicy::Always);
  storage.setCookiesFromHeaders(headers, *url, url);
  for (const auto& cookie : storage.cookiesForUrl(*url)) {
    const std::string& host = url->host();
    const bool covered = cookie.domain == host ||
                         (!cookie.hostOnly && host.size() > cookie.domain.size() &&
                          host.compare(host.size() - cookie.domain.size(), std::string::npos, cookie.domain) == 0 &&
                          host[host.size() - cookie.domain.size() - 1] == '.');
    if (!covered) std::abort();
  }
  (void)storage.cookieHeaderForUrl(*url);
  return 0;
}
