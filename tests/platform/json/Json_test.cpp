#include "platform/json/Json.h"

#include <gtest/gtest.h>

namespace {
using platform::Json;

TEST(Json, ReadsAndWritesNestedValues) {
  const auto v = Json::tryParse(R"( {"a":[1,-2.5,true,null,"x\u00e9\ud83d\ude00"],"b":{}} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("a")->at(0)->asNumber(), 1);
  EXPECT_EQ(*v->find("a")->at(1)->asNumber(), -2.5);
  EXPECT_EQ(*v->find("a")->at(4)->asString(), "x\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v->dump(), R"({"a":[1,-2.5,true,null,"xé😀"],"b":{}})");
  EXPECT_EQ(Json::tryParse(v->dump()), v);
  EXPECT_EQ(Json(Json::Object{{"k", Json("v")}}).dump(true), "{\n  \"k\" : \"v\"\n}");
}

TEST(Json, EscapesWhatCouldBreakOutOfAScript) {
  EXPECT_EQ(platform::jsonQuote("a\"b\\c\nd</script>\xE2\x80\xA8"), R"("a\"b\\c\nd<\/script>\u2028")");
  EXPECT_EQ(platform::jsonQuote(std::string("\x01", 1)), R"("\u0001")");
  // Plain runs around escapes, a lone "/" and a lead byte that starts some other character.
  EXPECT_EQ(platform::jsonQuote("/a/b\t\xE2\x82\xAC\xE2\x80\xA9z\xE2\x80"), "\"/a/b\\t\xE2\x82\xAC\\u2029z\xE2\x80\"");
}

TEST(Json, RefusesMalformedTextWithItsPlace) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"[1,]", "trailing comma"},
      {"{\"a\" 1}", "missing colon"},
      {"[1] x", "text after the value"},
      {"\"\\ud800\"", "lone surrogate"},
      {"\"a\nb\"", "raw line break"},
      {"01x", "bad number"},
      {"tru", "cut literal"},
      {"\"abc", "unterminated"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Json::tryParse(c.text)) << c.why;
  }
  const std::string deep(100, '[');
  auto r = Json::parse(deep + std::string(100, ']'));
  ASSERT_TRUE(std::holds_alternative<Json::ParseError>(r));
  EXPECT_EQ(std::get<Json::ParseError>(r).message, "nesting too deep");
}

}  // namespace

namespace {
using platform::Json;

// Account numbers and ids are 64-bit: a double would round them.
// The reader's errors are told in plain words, never quoting the input (its bytes may not be
// text), each with the place it stopped at.
TEST(Json, NamesWhatIsWrongWithoutQuotingTheInput) {
  struct Case {
    std::string text;
    const char* message;
    std::size_t offset;
  } cases[] = {
      {"[\"ab\xff\"]", "text that is not UTF-8", 4},
      {"[\"\xed\xa0\x80\"]", "text that is not UTF-8", 3},
      {R"(["\ud800"])", "a lone surrogate (\\u escape without its pair)", 8},
      {R"(["\udc00x"])", "a lone surrogate (\\u escape without its pair)", 7},
      {"[1,1e999]", "number out of range", 7},
      // 64 levels below the top one are allowed.
      {std::string(66, '[') + std::string(66, ']'), "nesting too deep", 65},
      {"[1,", "unexpected end of input; expected '[', '{', or a literal", 3},
      {"[\"a\x01\"]", "invalid string: control character U+0001 (SOH) must be escaped to \\u0001", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = Json::parse(c.text);
    ASSERT_TRUE(std::holds_alternative<Json::ParseError>(r));
    EXPECT_EQ(std::get<Json::ParseError>(r).message, c.message);
    EXPECT_EQ(std::get<Json::ParseError>(r).offset, c.offset);
  }
}

TEST(Json, KeepsSixtyFourBitIntegersExact) {
  struct Case {
    const char* text;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
  } cases[] = {
      {"9007199254740993", 9007199254740993, 9007199254740993u},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"-1", -1, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", 1000, 1000u},
  };
  for (const auto& c : cases) {
    const auto v = Json::tryParse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->asInt64(), c.i) << c.text;
    EXPECT_EQ(v->asUint64(), c.u) << c.text;
    ASSERT_TRUE(v->asNumber()) << c.text;
  }
  EXPECT_EQ(Json::tryParse("[18446744073709551615,-9223372036854775808,9007199254740993]")->dump(),
            "[18446744073709551615,-9223372036854775808,9007199254740993]");
  EXPECT_EQ(Json(uint64_t{18446744073709551615u}).dump(), "18446744073709551615");
  EXPECT_EQ(Json(int64_t{-9007199254740993}).dump(), "-9007199254740993");
  EXPECT_NE(Json(uint64_t{9007199254740993u}), Json(uint64_t{9007199254740992u}));
  EXPECT_EQ(Json(int64_t{5}), Json(uint64_t{5}));
  EXPECT_EQ(Json::tryParse("2.0"), Json(2));
  EXPECT_EQ(*Json::tryParse("\"x\"")->asString(), "x");
  EXPECT_FALSE(Json::tryParse("\"x\"")->asInt64());
}

TEST(Json, DepthLimitCountsContainersBelowTheTop) {
  Json::Limits limits{.maxDepth = 2, .maxBytes = 1024};
  EXPECT_TRUE(std::holds_alternative<Json>(Json::parse("[[[]]]", limits)));
  EXPECT_TRUE(std::holds_alternative<Json>(Json::parse(R"([{"a":"]]]]\\\"[[["}])", limits)));
  auto r = Json::parse("[[[[]]]]", limits);
  ASSERT_TRUE(std::holds_alternative<Json::ParseError>(r));
  EXPECT_EQ(std::get<Json::ParseError>(r).offset, 3u);
  EXPECT_TRUE(std::holds_alternative<Json::ParseError>(Json::parse("[[[1]]]", limits)));
  EXPECT_TRUE(std::holds_alternative<Json::ParseError>(Json::parse(std::string(1025, ' '), limits)));
  EXPECT_FALSE(Json::tryParse("1e999"));
}

}  // namespace
