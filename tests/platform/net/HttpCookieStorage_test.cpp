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
  EXPECT_EQ(storage.cookieHeaderForUrl(url), "deep=2; n=1");
  EXPECT_EQ(storage.cookieHeaderForUrl(*Url::parse("http://h.test/other")), "n=1");
  EXPECT_FALSE(storage.cookieHeaderForUrl(*Url::parse("http://sub.h.test/")));  // host-only cookies
  // A later cookie of the same name, domain and path replaces the earlier one.
  storage.setCookiesFromHeaders({{"Set-Cookie", "n=9; Path=/"}}, url);
  EXPECT_EQ(storage.cookieHeaderForUrl(*Url::parse("http://h.test/")), "n=9");
}

}  // namespace
