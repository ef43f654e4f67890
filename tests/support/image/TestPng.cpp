/*
 * Makes and reads test pictures in memory: PNG encoding and decoding through libpng's simplified
 * API, a painter that draws a digit code with a built-in font, and a Base64 decoder on top of
 * OpenSSL. The painter's result can go straight to the encoder, and decoding yields the same RGBA
 * layout, so pictures can be compared directly. Failures come back as an empty vector or nullopt.
 */
#include "tests/support/image/TestPng.h"

#include <openssl/evp.h>
#include <png.h>

#include <array>
#include <cstring>

namespace kuile::test {

std::vector<uint8_t> testPngEncode(const TestPicture& picture, bool opaque) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels = picture.rgba;
  if (opaque) {
    // Drop the alpha channel.
    std::vector<uint8_t> rgb;
    rgb.reserve(pixels.size() / 4 * 3);
    // Testing i + 3 keeps the read of a whole pixel inside the buffer; a partial pixel at the end
    // is dropped.
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4)
      rgb.insert(rgb.end(), {pixels[i], pixels[i + 1], pixels[i + 2]});
    pixels = std::move(rgb);
    image.format = PNG_FORMAT_RGB;
  }
  png_alloc_size_t size = 0;
  // With no output buffer libpng only works out the size; the second call writes the bytes and
  // sets size to the length used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

std::optional<TestPicture> testPngDecode(std::span<const uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Checked before the pixel buffer is allocated, which limits it to 4096 * 4096 * 4 bytes (64
  // MiB). The read has already begun, so libpng's state must be freed here.
  if (image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from it. A PNG without alpha
  // gets 0xFF there.
  image.format = PNG_FORMAT_RGBA;
  TestPicture picture{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return picture;
}

namespace {
// Rows of 5 bits, top first, for the digits 0 to 9.
constexpr std::array<std::array<uint8_t, 7>, 10> kDigits = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
}};
}  // namespace

TestPicture testCodePicture(const std::string& code, uint32_t scale, bool withAlpha) {
  // Each digit takes 5 columns and a blank one, plus a blank column at the left; the 9 rows are 7
  // of font with a blank one above and below. "42" at scale 4 has 13 cells across and is 52 by 36
  // pixels.
  const uint32_t cells = static_cast<uint32_t>(code.size()) * 6 + 1;  // a blank column between digits
  TestPicture p{cells * scale, 9 * scale, {}};
  p.rgba.assign(std::size_t{p.width} * p.height * 4, 0);
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      uint8_t* px = &p.rgba[(std::size_t{y} * p.width + x) * 4];
      const bool corner = (x < scale || x >= p.width - scale) && (y < scale || y >= p.height - scale);
      if (withAlpha && corner) continue;  // fully transparent, colour zero
      // The field colour goes down first, so each continue below leaves a light pixel.
      px[0] = 0xF0, px[1] = 0xF0, px[2] = 0xE0, px[3] = 0xFF;
      const uint32_t cx = x / scale, cy = y / scale;
      if (cy < 1 || cy > 7 || cx < 1) continue;
      const std::size_t digit = (cx - 1) / 6;
      const uint32_t col = (cx - 1) % 6;
      if (digit >= code.size() || col >= 5 || code[digit] < '0' || code[digit] > '9') continue;
      // Bit 0x10 is the leftmost font column. In "42", cell (8, 1) falls on digit 1, column 1: the
      // top row of '2' is 0x0E, which has bit 0x08 set, so the pixel turns dark.
      if (kDigits[static_cast<std::size_t>(code[digit] - '0')][cy - 1] & (0x10 >> col)) {
        px[0] = 0x20, px[1] = 0x30, px[2] = 0x80;
      }
    }
  }
  return p;
}

std::optional<std::vector<uint8_t>> testBase64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "TWE=" gives n
  // = 3 and one pad, leaving 2 bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace kuile::test
