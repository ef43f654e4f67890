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
  EXPECT_EQ(platform::jsonQuote("a\"b\\c\nd</script>\xE2\x80\xA8"),
            R"("a\"b\\c\nd<\/script>\u2028")");
  EXPECT_EQ(platform::jsonQuote(std::string("\x01", 1)), R"("\u0001")");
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
