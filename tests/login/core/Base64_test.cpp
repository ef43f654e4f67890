/*
 * Checks Base64 in both directions, against OpenSSL's encoder for plain output and against
 * written-out strings for wrapping, stray characters and text. Encoded results are fed back to the
 * decoder, so the wrapped form must also return the bytes it came from. Results are optional:
 * input that yields no bytes, or bytes that are not UTF-8 where text is asked for, must give no
 * value rather than an empty one.
 */
#include "login/core/Base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

using sorvel::Base64;

std::string text(const std::optional<std::vector<uint8_t>>& v) {
  return v ? std::string(v->begin(), v->end()) : "<none>";
}

std::string openSslBase64(const std::vector<uint8_t>& data) {
  // Four characters per group of up to three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes but leaves out of n: 49 bytes need 4 * 17 + 1 = 69 and give n = 68.
  std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size()));
  return std::string(out.begin(), out.begin() + n);
}

TEST(Base64, WrapRules) {
  const std::vector<uint8_t> bytes48(48, 0xA7), bytes49(49, 0xA7), bytes96(96, 0xA7);
  const std::string line64 = openSslBase64(bytes48);
  ASSERT_EQ(line64.size(), 64u);

  // A break follows each full line, even the last, and a short last line gets none. Width 63
  // becomes 60, so 64 characters split into 60 and 4.
  struct Case {
    const char* name;
    const std::vector<uint8_t>& data;
    size_t width;
    std::string expected;
  } cases[] = {
      {"one full line ends with a break", bytes48, 64, line64 + "\r\n"},
      {"last byte on a line of its own", bytes49, 64, line64 + "\r\n" + "pw=="},
      {"two lines", bytes96, 64, line64 + "\r\n" + line64 + "\r\n"},
      {"width rounds down to a multiple of 4", bytes48, 63, line64.substr(0, 60) + "\r\n" + line64.substr(60)},
      {"width below 4 is no wrapping", bytes49, 3, openSslBase64(bytes49)},
      {"width 0 is no wrapping", bytes96, 0, openSslBase64(bytes96)},
      {"width 4", std::vector<uint8_t>{'a', 'b', 'c', 'd'}, 4, "YWJj\r\nZA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(Base64::base64EncodedDataWithWrapWidth(c.data, c.width)), c.expected);
  }
  EXPECT_FALSE(Base64::base64EncodedDataWithWrapWidth({}, 64));
  EXPECT_FALSE(Base64::base64EncodedString(""));
}

TEST(Base64, UnwrappedMatchesOpenSslAndWrappedDecodesBack) {
  std::mt19937 rng(11);
  // Steps of 7 give sizes 1, 8, 15 and so on, with remainders 1, 2 and 0 by 3 in turn, so all
  // padding lengths are met.
  for (size_t n = 1; n < 300; n += 7) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(Base64::base64EncodedDataToString(data), openSslBase64(data)) << n;
    const auto wrapped = Base64::base64EncodedDataWithWrapWidth(data, 76);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(Base64::dataWithBase64EncodedString(std::string(wrapped->begin(), wrapped->end())), data) << n;
  }
}

TEST(Base64, DecodingSkipsOutsideCharacters) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"YWJjZA==", "abcd"},   {" YW Jj\r\nZA= =\t", "abcd"},
      {"YWJjZA", "abcd"},     {"YWJjZ", "abc"},  // a single last digit is dropped
      {"====", std::nullopt}, {"", std::nullopt},
      {"Y", std::nullopt},    {"\xc3\xa9YW\xe2\x82\xac", "a"},  // characters with no ASCII form are dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = Base64::dataWithBase64EncodedString(c.in);
    EXPECT_EQ(got.has_value(), c.out.has_value());
    if (got && c.out) {
      EXPECT_EQ(text(got), *c.out);
    }
    EXPECT_EQ(Base64::base64DecodedData(c.in), got);
  }
}

TEST(Base64, TextForms) {
  // The literal is split before the e, which would otherwise be read as another hex digit of the
  // escape before it.
  const std::string utf8 =
      "gr\xc3\xbc\xc3\x9f"
      "e \xe6\x8e\x8c";
  const auto encoded = Base64::base64EncodedString(utf8);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(Base64::stringWithBase64EncodedString(*encoded), utf8);
  EXPECT_EQ(Base64::base64DecodedString(*encoded), utf8);
  const std::string x48(48, 'x');
  EXPECT_EQ(Base64::base64EncodedStringWithWrapWidth(x48, 64), *Base64::base64EncodedString(x48) + "\r\n");

  // Bytes that are not UTF-8 give no text.
  EXPECT_EQ(Base64::stringWithBase64EncodedString("//79"), std::nullopt);  // FF FE FD
  EXPECT_EQ(Base64::stringWithBase64EncodedString("wK8="), std::nullopt);  // overlong C0 AF
  EXPECT_EQ(Base64::stringWithBase64EncodedString("===="), std::nullopt);
}

}  // namespace
