/*
 * Tests reading single hex digits and writing bytes as hex text.
 */
#include "platform/text/Hex.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Hex, DigitValuesOfBothCasesAndNothingElse) {
  EXPECT_EQ(platform::hexDigitValue('0'), 0);
  EXPECT_EQ(platform::hexDigitValue('9'), 9);
  EXPECT_EQ(platform::hexDigitValue('a'), 10);
  EXPECT_EQ(platform::hexDigitValue('F'), 15);
  // The characters right next to the three valid ranges, where an off-by-one comparison would
  // show: '/' and ':' around the digits, '@' and 'G', '`' and 'g' around the letters.
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0'}) EXPECT_EQ(platform::hexDigitValue(c), -1) << int(c);
}

TEST(Hex, TwoDigitsPerByteInTheCaseAsked) {
  const std::vector<uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(platform::hexString(bytes), "000fa0ff");
  EXPECT_EQ(platform::hexString(bytes, platform::HexCase::Upper), "000FA0FF");
  // The escape ends before 'z', which is no hex digit, so the bytes are 01 and 7a.
  EXPECT_EQ(platform::hexString(std::string_view("\x01z")), "017a");
  EXPECT_EQ(platform::hexString(std::vector<uint8_t>{}), "");
}

}  // namespace
