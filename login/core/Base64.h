#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) with optional line wrapping, as class methods.
// Decoding is lenient: characters outside the alphabet ("=", blanks, line breaks) are skipped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

class Base64 {
 public:
  Base64() = delete;

  // The decoded bytes; none when no byte results.
  static std::optional<std::vector<uint8_t>> dataWithBase64EncodedString(std::string_view text);
  // Base64 text as ASCII bytes, wrapped with CRLF every `wrapWidth` characters (rounded down to a
  // multiple of 4; below 4 means no wrapping). None for empty input.
  static std::optional<std::vector<uint8_t>> base64EncodedDataWithWrapWidth(std::span<const uint8_t> data,
                                                                            size_t wrapWidth);
  static std::optional<std::string> base64EncodedDataToString(std::span<const uint8_t> data);
  // Base64 of the text's UTF-8 bytes.
  static std::optional<std::string> base64EncodedStringWithWrapWidth(std::string_view text, size_t wrapWidth);
  static std::optional<std::string> base64EncodedString(std::string_view text);
  // The decoded bytes as UTF-8 text; none when nothing decodes or the bytes are not UTF-8.
  static std::optional<std::string> stringWithBase64EncodedString(std::string_view base64);
  static std::optional<std::string> base64DecodedString(std::string_view base64);
  static std::optional<std::vector<uint8_t>> base64DecodedData(std::string_view base64);
};

}  // namespace sorvel
