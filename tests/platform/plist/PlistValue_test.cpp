#include "platform/plist/PlistValue.h"

#include <gtest/gtest.h>

namespace {
using platform::PlistUid;
using platform::PlistValue;

TEST(PlistValue, IntegersCompareByValueAndReadOnlyInRange) {
  struct Case {
    PlistValue v;
    std::optional<int64_t> asInt64;
    std::optional<uint64_t> asUInt64;
  } cases[] = {
      {PlistValue(0), 0, 0u},
      {PlistValue(-1), -1, std::nullopt},
      {PlistValue(INT64_MIN), INT64_MIN, std::nullopt},
      {PlistValue(uint64_t{INT64_MAX}), INT64_MAX, uint64_t{INT64_MAX}},
      {PlistValue(uint64_t{INT64_MAX} + 1), std::nullopt, uint64_t{INT64_MAX} + 1},
      {PlistValue(UINT64_MAX), std::nullopt, UINT64_MAX},
      {PlistValue(uint8_t{200}), 200, 200u},
      {PlistValue(1.0), std::nullopt, std::nullopt},  // a real is no integer
      {PlistValue(true), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.int64Value(), c.asInt64);
    EXPECT_EQ(c.v.uint64Value(), c.asUInt64);
  }
  EXPECT_EQ(PlistValue(uint32_t{7}), PlistValue(int64_t{7}));
  EXPECT_NE(PlistValue(1), PlistValue(1.0));
  EXPECT_NE(PlistValue(1), PlistValue(true));
}

TEST(PlistValue, AccessorsAnswerOnlyForTheirType) {
  const PlistValue text("x");
  EXPECT_EQ(text.type(), PlistValue::Type::String);
  EXPECT_EQ(*text.string(), "x");
  EXPECT_EQ(text.data(), nullptr);
  EXPECT_EQ(text.array(), nullptr);
  EXPECT_EQ(text.find("x"), nullptr);
  EXPECT_EQ(text.boolValue(), std::nullopt);
  EXPECT_EQ(text.uidValue(), std::nullopt);

  const PlistValue dict = PlistValue::Dictionary{{"uid", PlistUid{3}}, {"empty", ""}};
  ASSERT_NE(dict.find("uid"), nullptr);
  EXPECT_EQ(dict.find("uid")->uidValue(), PlistUid{3});
  EXPECT_EQ(dict.find("missing"), nullptr);
  // Empty is a value, not absence.
  ASSERT_NE(dict.find("empty"), nullptr);
  EXPECT_EQ(*dict.find("empty")->string(), "");
}

}  // namespace
