#pragma once
// A picture held in memory as 8-bit RGBA pixels, and its JPEG form. Stands in for the system's
// picture object where a library sends a picture (as JPEG) or draws one.

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

class Image {
 public:
  Image() = default;
  // `rgba` holds width*height*4 bytes, rows from the top; anything else makes an empty picture.
  Image(uint32_t width, uint32_t height, std::vector<uint8_t> rgba);
  // A picture of one colour.
  static Image filled(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  const std::vector<uint8_t>& rgba() const { return rgba_; }

  bool operator==(const Image&) const = default;

 private:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<uint8_t> rgba_;
};

// The picture as JPEG, `quality` from 0 (smallest) to 1 (best); alpha is dropped. Nullopt for an
// empty picture or when the encoder fails.
std::optional<std::vector<uint8_t>> jpegRepresentation(const Image& image, double quality);

}  // namespace platform
