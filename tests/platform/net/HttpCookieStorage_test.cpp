/*
 * Checks both directions of the cookie store: how one Set-Cookie line becomes a cookie, and which
 * stored cookies go back out for an address. parseSetCookie is tried by itself first; then whole
 * header lists go in through setCookiesFromHeaders and are judged by what cookies() and
 * cookieHeaderForUrl give back. The accept policy is set before the headers are fed, because it
 * decides whether they are kept.
 */
#include "platform/net/HttpCookieStorage.h"

#include <gtest/gtest.h>

namespace {
using namespace platform;

TEST(HttpCookieStorage, ParsesSetCookieWithinTheHostsDomain) {
  const Url url = *Url::parse("http://www.example.com/app/page.html");
  auto c = HttpCookieStorage::parseSetCookie("sid=42; Domain=.example.com; Path=/app; Secure; HttpOnly", url);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "sid");
  EXPECT_EQ(c->value, "42");
  EXPECT_EQ(c->domain, "example.com");
  EXPECT_FALSE(c->hostOnly);
  EXPECT_EQ(c->path, "/app");
  EXPECT_TRUE(c->secure && c->httpOnly);

  auto d = HttpCookieStorage::parseSetCookie("a=1", url);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->domain, "www.example.com");
  EXPECT_EQ(d->path, "/app");  // the page's folder

  // Each of these is refused with an empty result: a domain the host is not under, an empty name,
  // a pair without an equals sign.
  EXPECT_FALSE(HttpCookieStorage::parseSetCookie("a=1; Domain=other.com", url));
  EXPECT_FALSE(HttpCookieStorage::parseSetCookie("=1", url));
  EXPECT_FALSE(HttpCookieStorage::parseSetCookie("novalue", url));
}

TEST(HttpCookieStorage, SendsMatchingCookiesByPolicy) {
  HttpCookieStorage storage;
  const Url url = *Url::parse("http://h.test/a/b");
  storage.setCookieAcceptPolicy(HttpCookieAcceptPolicy::Never);
  storage.setCookiesFromHeaders({{"Set-Cookie", "n=1"}}, url);
  EXPECT_TRUE(storage.cookies().empty());

  storage.setCookieAcceptPolicy(HttpCookieAcceptPolicy::Always);
  storage.setCookiesFromHeaders({{"set-cookie", "n=1; Path=/"},
                                 {"Set-Cookie", "deep=2; Path=/a"},
                                 {"Set-Cookie", "gone=3; Max-Age=0"},
                                 {"Set-Cookie", "s=4; Secure"}},
                                url);
  // The longer path goes first, /a before /, though n was set earlier. Two of the four are
  // missing: gone ended at once, and s may not travel over plain http.
  EXPECT_EQ(storage.cookieHeaderForUrl(url), "deep=2; n=1");
  EXPECT_EQ(storage.cookieHeaderForUrl(*Url::parse("http://h.test/other")), "n=1");
  EXPECT_FALSE(storage.cookieHeaderForUrl(*Url::parse("http://sub.h.test/")));  // host-only cookies
  // A later cookie of the same name, domain and path replaces the earlier one.
  storage.setCookiesFromHeaders({{"Set-Cookie", "n=9; Path=/"}}, url);
  EXPECT_EQ(storage.cookieHeaderForUrl(*Url::parse("http://h.test/")), "n=9");
}

// Lifetimes past what the clock's nanoseconds hold are held to its last time, not wrapped.
TEST(HttpCookieStorage, LifetimesPastTheClocksRangeAreHeldToIt) {
  const Url url = *Url::parse("http://h.test/");
  const auto now = std::chrono::system_clock::now();
  const auto max = std::chrono::system_clock::time_point::max();
  // 9300000000 seconds are 9.3e18 nanoseconds, just over the 9.22e18 that a signed 64-bit count
  // holds, so an unguarded conversion would wrap to the other side of now.
  struct Case {
    const char* header;
    bool kept;
  } cases[] = {
      {"a=1; Max-Age=9300000000", true},
      {"a=1; Max-Age=9999999999999", true},
      {"a=1; Max-Age=-9300000000", false},
      {"a=1; Max-Age=-999999999999", false},
      {"a=1; Expires=Fri, 01 Jan 9999 00:00:00 GMT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto cookie = HttpCookieStorage::parseSetCookie(c.header, url);
    ASSERT_TRUE(cookie && cookie->expires);
    if (c.kept) {
      EXPECT_GT(*cookie->expires, now + std::chrono::hours(24 * 365 * 200));
    } else {
      EXPECT_LT(*cookie->expires, now);
    }
    // The same header through the storage: a lifetime that is already over leaves nothing stored.
    HttpCookieStorage storage;
    storage.setCookieAcceptPolicy(HttpCookieAcceptPolicy::Always);
    storage.setCookiesFromHeaders({{"Set-Cookie", c.header}}, url);
    EXPECT_EQ(storage.cookies().size(), c.kept ? 1u : 0u);
  }
  EXPECT_EQ(HttpCookieStorage::parseSetCookie("a=1; Max-Age=9999999999999", url)->expires, max);
}

}  // namespace
