#pragma once
// Pictures: a bitmap of 8-bit RGB pixels, made by drawing or decoded from file bytes, and its JPEG
// encoding with a quality factor. JPEG is the one file form read and written (libjpeg).
//
// Decoding takes outside bytes: the size in the header is checked against a pixel budget before
// anything is allocated, and bytes that end early or draw a warning from the decoder are not a
// picture.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

class Image {
 public:
  static constexpr uint32_t kMaxSide = 16384;
  static constexpr uint64_t kMaxPixels = 32ull * 1024 * 1024;

  // A picture of one colour; nullopt for a zero or oversized size.
  static std::optional<Image> filled(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b);
  // The picture in file bytes, or nullopt when they are not a readable picture.
  static std::optional<Image> fromData(std::span<const uint8_t> bytes);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const std::vector<uint8_t>& rgb() const { return rgb_; }  // width * height * 3, rows top down

  // JPEG bytes at `quality` from 0 (smallest) to 1 (best), clamped.
  std::optional<std::vector<uint8_t>> jpegData(double quality) const;

 private:
  Image(uint32_t w, uint32_t h, std::vector<uint8_t> rgb) : width_(w), height_(h), rgb_(std::move(rgb)) {}
  uint32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> rgb_;
};

// True when the bytes decode as a picture.
inline bool isImageData(std::span<const uint8_t> bytes) { return Image::fromData(bytes).has_value(); }

}  // namespace platform
