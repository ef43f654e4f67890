// The test-side codec that the push tests and the fake push server stand on: it must read what the format
// allows and refuse what it does not, on its own.

#include "tests/support/KzoCodec.h"

#include <gtest/gtest.h>

#include "tests/push/kzo/KzoTestBytes.h"

namespace kuile::test {
namespace {

using yrk::test::hexBytes;

TEST(KzoCodec, EncodesEveryKindAndReadsItBack) {
  const std::vector<KzoNode> fields = {
      KzoNode::Int(0, -129),
      KzoNode::Text(14, std::string(256, 'z')),
      KzoNode::Bytes(15, {1, 2, 3}),
      KzoNode::Double(16, 0.5),
      KzoNode::Float(17, -1.5f),
      KzoNode::Map(200, {{KzoNode::Text(0, "k"), KzoNode::List(0, {KzoNode::Int(0, 1)})}}),
      KzoNode::Struct(3, {KzoNode::Struct(0, {}), KzoNode::Int(1, 2147483648LL)}),
  };
  const auto bytes = kzoEncode(fields);
  EXPECT_EQ(yrk::test::hexOf(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3)), "01FF7F");
  auto back = kzoDecode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, fields) << kzoDebug(*back);
}

TEST(KzoCodec, RefusesWhatIsNotWellFormed) {
  const char* damaged[] = {
      "02 0000",     // short integer
      "F0",          // two-byte head cut
      "0E",          // type 14
      "0B",          // structure end at the top
      "0A 0001",     // structure without its end
      "19 00FF",     // negative count
      "19 0002 0C",  // fewer elements than counted
      "19 0001 1C",  // element with another tag
      "06 05 6162",  // text longer than the input
      "0D 10 00",    // byte block with a bad inner head
      "0A 1B",       // structure end with a tag
  };
  for (const char* hex : damaged) EXPECT_FALSE(kzoDecode(hexBytes(hex))) << hex;
  EXPECT_TRUE(kzoDecode({}));
}

}  // namespace
}  // namespace kuile::test
