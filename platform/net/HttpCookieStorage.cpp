/*
 * Turns Set-Cookie values into cookies, keeps them in one in-memory list and picks those that go
 * with a request. Storing applies the accept policy, parses each value and replaces the cookie of
 * the same name, domain and path; reading filters the list by expiry, scheme, host and path, and
 * the header text is built from that result. One non-recursive mutex guards the list and the
 * policy, so code holding it must not call another locking method. Expired cookies are passed over
 * when read, not removed.
 */
#include "platform/net/HttpCookieStorage.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "platform/dispatch/WallSeconds.h"
#include "platform/text/Ascii.h"

namespace platform {
namespace {

bool domainMatches(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// "/docs" covers "/docs" and "/docs/a" but not "/docsearch". The cookie path must not be empty;
// parseSetCookie gives one that starts with '/'.
bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
  if (requestPath.rfind(cookiePath, 0) != 0) return false;
  return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// "/a/b" gives "/a", while "/a" gives "/".
std::string defaultPath(const Url& url) {
  const std::string& p = url.path();
  if (p.empty() || p[0] != '/') return "/";
  const auto last = p.rfind('/');
  return last == 0 ? "/" : p.substr(0, last);
}

// "Wed, 21 Oct 2015 07:28:00 GMT"
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  // Second form, with dashes in the date. When it parses, it overwrites whatever the failed first
  // try left in tm.
  if (!end) end = ::strptime(s.c_str(), "%a, %d-%b-%Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  const time_t t = ::timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return wallTimeAfter({}, static_cast<int64_t>(t));  // a year far out stays the last time the clock holds
}

}  // namespace

HttpCookieStorage& HttpCookieStorage::shared() {
  static HttpCookieStorage storage;
  return storage;
}

HttpCookieAcceptPolicy HttpCookieStorage::cookieAcceptPolicy() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

void HttpCookieStorage::setCookieAcceptPolicy(HttpCookieAcceptPolicy policy) {
  std::lock_guard lock(mutex_);
  policy_ = policy;
}

std::optional<HttpCookie> HttpCookieStorage::parseSetCookie(std::string_view value, const Url& url) {
  if (value.size() > 8192) return std::nullopt;
  HttpCookie c;
  c.domain = url.host();
  c.path = defaultPath(url);
  std::size_t start = 0;
  bool first = true;
  std::optional<std::chrono::system_clock::time_point> maxAgeExpiry;
  // With "a=1;" the last start equals the size: that empty part matches no attribute and the loop
  // ends.
  while (start <= value.size()) {
    const auto semi = value.find(';', start);
    const std::string_view part =
        trimmed(value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    // Only the first '=' splits, so "a=b=c" has the value "b=c". Without one the whole part is the
    // name, which is how a bare "Secure" is recognised.
    const auto eq = part.find('=');
    const std::string_view name = trimmed(part.substr(0, eq));
    const std::string_view val = eq == std::string_view::npos ? std::string_view() : trimmed(part.substr(eq + 1));
    if (first) {
      if (eq == std::string_view::npos || name.empty()) return std::nullopt;
      c.name = std::string(name);
      c.value = std::string(val);
      first = false;
    } else {
      const std::string attr = lowercased(name);
      if (attr == "domain" && !val.empty()) {
        std::string d = lowercased(val);
        if (d.front() == '.') d.erase(0, 1);
        // A foreign domain drops the whole cookie, not just the attribute.
        if (d.empty() || !domainMatches(url.host(), d)) return std::nullopt;
        c.domain = d;
        c.hostOnly = false;
      } else if (attr == "path" && !val.empty() && val.front() == '/') {
        c.path = std::string(val);
      } else if (attr == "secure") {
        c.secure = true;
      } else if (attr == "httponly") {
        c.httpOnly = true;
      } else if (attr == "expires") {
        if (auto t = parseHttpDate(val)) c.expires = t;
      } else if (attr == "max-age") {
        long long secs = 0;
        bool neg = false, ok = !val.empty();
        std::size_t i = 0;
        if (ok && val[0] == '-') neg = true, i = 1;
        for (; i < val.size() && ok; ++i) {
          // The index limit caps the number at 13 digits, far from overflowing secs.
          if (!std::isdigit(static_cast<unsigned char>(val[i])) || i > 12) ok = false;
          else secs = secs * 10 + (val[i] - '0');
        }
        if (ok) maxAgeExpiry = wallTimeAfter(std::chrono::system_clock::now(), neg ? -secs : secs);
      }
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // Kept apart until here so the order of the two attributes does not matter.
  if (maxAgeExpiry) c.expires = maxAgeExpiry;  // Max-Age wins over Expires
  return c;
}

void HttpCookieStorage::setCookiesFromHeaders(const HttpHeaders& headers, const Url& url,
                                              const std::optional<Url>& mainDocumentUrl) {
  std::lock_guard lock(mutex_);
  if (policy_ == HttpCookieAcceptPolicy::Never) return;
  // Either host may be the parent: "cdn.example.com" passes under "example.com" and the reverse,
  // but siblings such as "a.example.com" and "b.example.com" do not. Without a main document the
  // cookies are taken.
  if (policy_ == HttpCookieAcceptPolicy::OnlyFromMainDocumentDomain && mainDocumentUrl &&
      !domainMatches(url.host(), mainDocumentUrl->host()) && !domainMatches(mainDocumentUrl->host(), url.host())) {
    return;
  }
  const auto now = std::chrono::system_clock::now();
  for (const auto& [k, v] : headers) {
    if (lowercased(k) != "set-cookie") continue;
    auto c = parseSetCookie(v, url);
    if (!c) continue;
    // Erased before the expiry test, so a cookie sent with a past date deletes the stored one.
    std::erase_if(cookies_,
                  [&](const HttpCookie& o) { return o.name == c->name && o.domain == c->domain && o.path == c->path; });
    if (!c->expires || *c->expires > now) cookies_.push_back(std::move(*c));
  }
}

// Returns copies; cookies with equally long paths keep their order in the list.
std::vector<HttpCookie> HttpCookieStorage::cookiesForUrl(const Url& url) const {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::system_clock::now();
  // An empty path would match no cookie, not even one for "/".
  const std::string path = url.path().empty() ? "/" : url.path();
  std::vector<HttpCookie> out;
  for (const auto& c : cookies_) {
    if (c.expires && *c.expires <= now) continue;
    if (c.secure && url.scheme() != "https") continue;
    if (c.hostOnly ? url.host() != c.domain : !domainMatches(url.host(), c.domain)) continue;
    if (!pathMatches(path, c.path)) continue;
    out.push_back(c);
  }
  // Longer paths first, as browsers send them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path.size() > b.path.size(); });
  return out;
}

std::optional<std::string> HttpCookieStorage::cookieHeaderForUrl(const Url& url) const {
  const auto list = cookiesForUrl(url);
  if (list.empty()) return std::nullopt;
  std::string out;
  for (const auto& c : list) {
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

std::vector<HttpCookie> HttpCookieStorage::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

// The accept policy stays as it was.
void HttpCookieStorage::deleteAllCookies() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

}  // namespace platform
