// The login server's host as the transport takes it: a host field of 31 bytes, and an address an
// HTTP sign-in can post to, an IPv6 one in brackets.

#include "login/transport/SorvChannels.h"

#include <gtest/gtest.h>

#include "login/transport/SorvTransportSettings.h"

namespace sorvel::test {
namespace {

TEST(SorvServerHost, TheTransportSaysWhichHostsItTakes) {
  const std::string longest(ServerHost::kMaxHostBytes, 'h');
  for (const std::string& host : {std::string("127.0.0.1"), std::string("login.example"), std::string("::1"),
                                  std::string("2001:db8::2"), longest}) {
    EXPECT_EQ(SorvServerHostRefusal(host), std::nullopt) << host;
    EXPECT_TRUE(SorvPlainHost(host)) << host;
  }
  // One byte over the field, up to the longest name a resolver takes: what setHostType refuses.
  for (const std::size_t n : {ServerHost::kMaxHostBytes + 1, std::size_t{37}, std::size_t{253}}) {
    const auto why = SorvServerHostRefusal(std::string(n, 'h'));
    ASSERT_TRUE(why) << n;
    EXPECT_NE(why->find("has " + std::to_string(n) + " bytes"), std::string::npos) << *why;
    EXPECT_NE(why->find("at most " + std::to_string(ServerHost::kMaxHostBytes)), std::string::npos) << *why;
  }
  for (const std::string& host :
       {std::string(""), std::string("a b"), std::string("h/x"), std::string(":::8080"), std::string("1:2:3")}) {
    EXPECT_TRUE(SorvServerHostRefusal(host)) << host;
  }
}

TEST(SorvServerHost, AnIpv6HostIsPostedToInBrackets) {
  EXPECT_EQ(SorvLoginUrl("::1", 8080), "http://[::1]:8080/cgi-bin/sorv_proxy_login");
  EXPECT_EQ(SorvLoginUrl("127.0.0.1", 80), "http://127.0.0.1/cgi-bin/sorv_proxy_login");
  EXPECT_EQ(SorvLoginUrl("login.example", 8081), "http://login.example:8081/cgi-bin/sorv_proxy_login");
}

}  // namespace
}  // namespace sorvel::test
