// HTTP response heads as libcurl hands them to the header callback, one line at a time with its
// line break: status lines (a redirect or an interim answer starts a new head), fields, the blank
// line. Input: the raw head. The fields found then feed what reads them: the cache's rules, the
// cookie storage and the header look-up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/net/CurlSupport.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/UrlCache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto url = *platform::Url::parse("https://www.example.com/dir/page?x=1");
  platform::UrlResponse response(url);
  response.statusCode = 200;
  std::string_view text = fuzz::textOf(data, size);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    platform::curl_support::takeHeaderLine(text.substr(0, end), response.headers);
    text.remove_prefix(end);
  }
  for (const auto& [name, value] : response.headers) {
    // Field names and values come back trimmed.
    for (std::string_view s : {std::string_view(name), std::string_view(value)}) {
      if (!s.empty() && (s.front() == ' ' || s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) std::abort();
    }
    auto found = platform::findHeader(response.headers, name);
    if (!found) std::abort();
  }
  (void)platform::curl_support::isSendableHeader(response.headers.empty() ? "" : response.headers.front().first,
                                                 response.headers.empty() ? "" : response.headers.front().second);
  platform::UrlRequest request(url);
  (void)platform::isCacheable(request, response);
  const auto now = std::chrono::system_clock::now();
  (void)platform::isFresh(platform::CachedUrlResponse{response, {}, now}, now);
  platform::HttpCookieStorage cookies;
  cookies.setCookiesFromHeaders(response.headers, url, url);
  (void)cookies.cookieHeaderForUrl(url);
  return 0;
}
