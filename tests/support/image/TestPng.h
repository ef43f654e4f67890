#pragma once
// PNG bytes for tests, written and read with libpng directly (not through the platform's picture
// code), so a fault in that code cannot hide on both sides. Pixels are 8-bit RGBA, rows from the top.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kuile::test {

struct TestPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const TestPicture&) const = default;
};

// PNG bytes of the picture (RGBA, or RGB when `opaque`); empty when libpng refuses it.
std::vector<uint8_t> testPngEncode(const TestPicture& picture, bool opaque = false);
// The PNG's pixels as RGBA; nullopt when the bytes are not a PNG.
std::optional<TestPicture> testPngDecode(std::span<const uint8_t> bytes);

// `code` (digits; other characters stay blank) drawn dark on a light field in a 5x7 font, each
// font pixel `scale` picture pixels; the field is transparent at the corners when `withAlpha`.
TestPicture testCodePicture(const std::string& code, uint32_t scale = 4, bool withAlpha = true);

// Base64 (standard alphabet, no line breaks) for tests; nullopt for malformed text.
std::optional<std::vector<uint8_t>> testBase64Decode(const std::string& text);

}  // namespace kuile::test
