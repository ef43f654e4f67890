/*
 * Checks that the random source fills buffers with differing bytes and fails when told to, and
 * that md5 gives known digests.
 */
#include "platform/crypto/SecureRandom.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/text/Hex.h"

namespace {

TEST(SecureRandom, FillsAndCanBeMadeToFail) {
  std::vector<uint8_t> a(32), b(32);
  ASSERT_TRUE(platform::secureRandomBytes(a));
  ASSERT_TRUE(platform::secureRandomBytes(b));
  // Both buffers start as zeros, so a source that wrote nothing would leave them equal; two real
  // 32-byte draws practically never match.
  EXPECT_NE(a, b);
  platform::setSecureRandomFailureForTesting(true);
  EXPECT_FALSE(platform::secureRandomBytes(a));
  platform::setSecureRandomFailureForTesting(false);
  EXPECT_TRUE(platform::secureRandomBytes(a));
}

TEST(Md5, KnownAnswers) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::hexString(platform::md5(std::string_view(c.text))), c.hex) << c.text;
  }
}

}  // namespace
