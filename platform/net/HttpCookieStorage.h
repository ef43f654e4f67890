#pragma once
// The shared cookie storage of the URL loader, with the accept policy the app sets at start-up.
// Cookies live in memory for the process, as session storage does.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/UrlRequest.h"

namespace platform {

enum class HttpCookieAcceptPolicy { Always, Never, OnlyFromMainDocumentDomain };

struct HttpCookie {
  std::string name;
  std::string value;
  std::string domain;    // lower case, no leading dot
  bool hostOnly = true;  // no Domain attribute: only the exact host
  std::string path = "/";
  bool secure = false;
  bool httpOnly = false;
  std::optional<std::chrono::system_clock::time_point> expires;  // nullopt: a session cookie
};

class HttpCookieStorage {
 public:
  static HttpCookieStorage& shared();

  HttpCookieAcceptPolicy cookieAcceptPolicy() const;
  void setCookieAcceptPolicy(HttpCookieAcceptPolicy policy);

  // Takes the "Set-Cookie" headers of a response to `url`, by the accept policy.
  void setCookiesFromHeaders(const HttpHeaders& headers, const Url& url,
                             const std::optional<Url>& mainDocumentUrl = std::nullopt);
  // One "Set-Cookie" value; nullopt when it is malformed or its domain does not cover the host.
  static std::optional<HttpCookie> parseSetCookie(std::string_view value, const Url& url);

  std::vector<HttpCookie> cookiesForUrl(const Url& url) const;
  // "a=1; b=2" for the cookies that go with a request to `url`; nullopt when there are none.
  std::optional<std::string> cookieHeaderForUrl(const Url& url) const;
  std::vector<HttpCookie> cookies() const;
  void deleteAllCookies();

 private:
  mutable std::mutex mutex_;
  HttpCookieAcceptPolicy policy_ = HttpCookieAcceptPolicy::OnlyFromMainDocumentDomain;
  std::vector<HttpCookie> cookies_;
};

}  // namespace platform
