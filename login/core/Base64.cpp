/*
 * Converts between bytes and base64 text on top of the digit-level code in Base64Core. Encoding
 * calls all end in the local encode, and decoding calls in dataWithBase64EncodedString, so
 * wrapping and leniency are each settled in one place. An empty result is reported as nullopt,
 * never as an empty value.
 */
#include "login/core/Base64.h"

#include "login/core/Base64Core.h"
#include "platform/text/Utf8.h"

namespace sorvel {
namespace {

// Base64 text with a CRLF after every `wrapWidth` characters (rounded down to a multiple of 4) of
// whole groups; the padded last group never starts a line break.
std::vector<uint8_t> encode(std::span<const uint8_t> data, size_t wrapWidth) {
  std::string text(base64::encodedLength(data.size()), '\0');
  base64::encode(data, text.data());
  const size_t width = wrapWidth / 4 * 4;
  if (width < 4) return std::vector<uint8_t>(text.begin(), text.end());
  // Counts only characters from full 3-byte groups. With width 4, 4 bytes give 8 characters but
  // whole is 4, so one break falls before the padded group; 6 bytes give whole 8, and the text
  // ends with a CRLF.
  const size_t whole = data.size() / 3 * 4;
  std::vector<uint8_t> out;
  out.reserve(text.size() + (whole / width + 1) * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(static_cast<uint8_t>(text[i]));
    if ((i + 1) % width == 0 && i + 1 <= whole) {
      out.push_back('\r');
      out.push_back('\n');
    }
  }
  return out;
}

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::vector<uint8_t>> Base64::dataWithBase64EncodedString(std::string_view text) {
  // Lenient: anything outside the alphabet ("=", blanks, line breaks) is skipped.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  base64::DigitSink sink(out.data());
  for (unsigned char c : text) {
    if (const int d = base64::standardDigit(c); d >= 0) sink.add(d);
  }
  // finish must run before the trim, since it writes the bytes of an incomplete last group.
  out.resize(sink.finish());
  // A single digit carries 6 bits, too few for a byte, so it also ends here.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> Base64::base64EncodedDataWithWrapWidth(std::span<const uint8_t> data,
                                                                           size_t wrapWidth) {
  auto out = encode(data, wrapWidth);
  // One input byte already gives 4 characters, so only empty data fails this.
  if (out.size() < 4) return std::nullopt;
  return out;
}

std::optional<std::string> Base64::base64EncodedDataToString(std::span<const uint8_t> data) {
  auto out = base64EncodedDataWithWrapWidth(data, 0);
  if (!out) return std::nullopt;
  return std::string(out->begin(), out->end());
}

std::optional<std::string> Base64::base64EncodedStringWithWrapWidth(std::string_view text, size_t wrapWidth) {
  auto out = base64EncodedDataWithWrapWidth(bytesOf(text), wrapWidth);
  if (!out) return std::nullopt;
  return std::string(out->begin(), out->end());
}

std::optional<std::string> Base64::base64EncodedString(std::string_view text) {
  return base64EncodedStringWithWrapWidth(text, 0);
}

std::optional<std::string> Base64::stringWithBase64EncodedString(std::string_view base64) {
  auto data = dataWithBase64EncodedString(base64);
  if (!data) return std::nullopt;
  std::string text(data->begin(), data->end());
  if (!platform::isValidUtf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> Base64::base64DecodedString(std::string_view base64) {
  return stringWithBase64EncodedString(base64);
}

std::optional<std::vector<uint8_t>> Base64::base64DecodedData(std::string_view base64) {
  return dataWithBase64EncodedString(base64);
}

}  // namespace sorvel
