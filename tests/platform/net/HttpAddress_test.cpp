// An http or https address read as the HTTP client's transfers read it: what a setting's check
// takes is what a request reaches, an IPv6 host in brackets included.

#include "platform/net/HttpAddress.h"

#include <gtest/gtest.h>

namespace {
using platform::readHttpAddress;

TEST(HttpAddress, ReadsWhatATransferReachesAndNothingElse) {
  struct Case {
    std::string text;
    std::string host;
    std::optional<uint16_t> port;
    bool user;
    std::string path;
  } taken[] = {
      {"http://h.test", "h.test", std::nullopt, false, "/"},
      {"HTTPS://h.test:8443/a/b?c=d#e", "h.test", 8443, false, "/a/b"},
      {"http://[::1]:8080/r", "[::1]", 8080, false, "/r"},
      {"http://[2001:db8::2]/", "[2001:db8::2]", std::nullopt, false, "/"},
      {"http://u:pa55word@127.0.0.1:9", "127.0.0.1", 9, true, "/"},
      {"http://:pw@h.test/", "h.test", std::nullopt, true, "/"},
  };
  for (const Case& c : taken) {
    SCOPED_TRACE(c.text);
    const auto a = readHttpAddress(c.text);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->hasUser, c.user);
    EXPECT_EQ(a->path, c.path);
  }
  const auto full = readHttpAddress("https://h.test/a?b#c");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->scheme, "https");
  EXPECT_TRUE(full->hasQuery && full->hasFragment);

  for (const std::string& bad : std::vector<std::string>{
           "", "h.test/report", "ftp://h.test/", "file:///x", "javascript:x", "http://", "http:///p", "http:// h/",
           "http://h.test:99999/", "http://h.test:0/", "http://h.test:-1/", "http://[::1/r", "http://[::g]/",
           "http://h.test/\x01", "http://h.test/\xff", "http://h.test/\u202e", "http://h.test/\u0085",
           std::string("http://h.test/\0x", 16)}) {
    EXPECT_FALSE(readHttpAddress(bad)) << bad;
  }
}

}  // namespace
