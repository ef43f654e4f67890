/*
 * Checks how URLs are split into parts, which strings are refused, and how file paths turn into
 * URLs and back.
 */
#include "platform/net/Url.h"

#include <gtest/gtest.h>

namespace {
using platform::Url;

TEST(Url, SplitsItsParts) {
  auto u = Url::parse("HTTP://Example.COM:8080/a/b.html?x=1&y=2#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "http");
  EXPECT_EQ(u->host(), "example.com");
  EXPECT_EQ(u->port(), 8080);
  EXPECT_EQ(u->path(), "/a/b.html");
  EXPECT_EQ(u->query(), "x=1&y=2");
  EXPECT_EQ(u->fragment(), "top");
  // The scheme and host accessors give lower case, but the text itself keeps the spelling it was
  // parsed from.
  EXPECT_EQ(u->withoutFragment(), "HTTP://Example.COM:8080/a/b.html?x=1&y=2");

  auto app = Url::parse("myapp:open?id=3");
  ASSERT_TRUE(app);
  // With no "//" there is no host, and the path has no leading slash.
  EXPECT_EQ(app->path(), "open");
  EXPECT_EQ(app->query(), "id=3");
}

TEST(Url, RefusesWhatIsNotAUrl) {
  // Among these, 99999 is above the highest port, 65535, a scheme can't start with a digit, and
  // the last has an unclosed IPv6 bracket.
  for (const char* bad : {"", "no-scheme", ":x", "http:/x", "http://", "http://h:99999/", "http://h:1a/", "a b:c",
                          "http://h/with space", "1http://h/", "http://[::1/"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
  EXPECT_FALSE(Url::parse(std::string(Url::kMaxLength + 1, 'a')));
  // Raw bytes that are not UTF-8 (a lone lead byte, an overlong form, a cut sequence) are refused;
  // UTF-8 text is kept as given.
  for (const char* bad : {"myapp:open?x=\xff", "myapp:open?x=\xC0\xAF", "myapp:open?x=\xE2\x82", "http://h/\xC3\x28"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
  EXPECT_EQ(Url::parse("myapp:open?name=\xC3\xA9")->query(), "name=\xC3\xA9");
}

TEST(Url, FileUrlsRoundTripPaths) {
  const auto u = Url::fileUrl("/tmp/a dir/ü.html");
  EXPECT_EQ(u.absoluteString(), "file:///tmp/a%20dir/%C3%BC.html");
  EXPECT_EQ(u.filePath(), std::filesystem::path("/tmp/a dir/ü.html"));
  // Both parse as URLs but give no path: one ends in a cut escape, the other decodes to a NUL
  // byte, which no POSIX path can hold.
  EXPECT_FALSE(Url::parse("file:///a%2")->filePath());
  EXPECT_FALSE(Url::parse("file:///a%00b")->filePath());
}

}  // namespace
