/*
 * Checks that "host,port" entries separated by ";" become http URLs in list order, the port
 * optional.
 */
#include "platform/net/SpeedTestTargets.h"

#include <gtest/gtest.h>

namespace {

TEST(SpeedTestTargets, EachNonEmptyEntryBecomesAnHttpUrl) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V urls;
  } cases[] = {
      {"", {}},
      {";", {}},
      {"h", {"http://h"}},
      {"a,81;;b", {"http://a:81", "http://b"}},
      {"a,81;b,82;", {"http://a:81", "http://b:82"}},
  };
  // A failed row does not stop the later ones; its text is printed to tell which failed.
  for (const auto& c : cases) EXPECT_EQ(platform::speedTestUrls(c.text), c.urls) << c.text;
}

}  // namespace
