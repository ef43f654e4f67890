#pragma once
// Pictures: a bitmap of 8-bit RGBA pixels, made by drawing or decoded from file bytes, and its JPEG
// encoding with a quality factor (alpha is dropped) or PNG encoding (alpha kept when present).
// JPEG (libjpeg) and PNG (libpng) are the file forms read and written.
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

  Image() = default;
  // `rgba` holds width*height*4 bytes, rows from the top; any other size, or a size over the budget,
  // makes an empty picture.
  Image(uint32_t width, uint32_t height, std::vector<uint8_t> rgba);
  // A picture of one colour; nullopt for a zero or oversized size.
  static std::optional<Image> filled(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
  // The picture in file bytes (PNG or JPEG), or nullopt when they are not a readable picture.
  // `maxPixels` is the pixel budget (never above kMaxPixels): a caller that only needs small
  // pictures can refuse larger ones before their memory is taken.
  static std::optional<Image> fromData(std::span<const uint8_t> bytes, uint64_t maxPixels = kMaxPixels);
  static std::optional<Image> fromPng(std::span<const uint8_t> bytes, uint64_t maxPixels = kMaxPixels);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  const std::vector<uint8_t>& rgba() const { return rgba_; }

  bool operator==(const Image&) const = default;

  // True when some pixel is not fully opaque.
  bool hasAlpha() const;

  // A transparent context of width x height with `source` drawn into the rectangle at (x, y) of
  // size drawWidth x drawHeight (scaled by sampling the nearest pixel; parts outside are cut away).
  // nullopt for a zero or oversized context or an empty source.
  static std::optional<Image> drawnInContext(uint32_t width, uint32_t height, const Image& source, double x, double y,
                                             double drawWidth, double drawHeight);
  // The picture scaled to width x height; nullopt for a zero or oversized size or an empty picture.
  std::optional<Image> scaled(uint32_t width, uint32_t height) const {
    return drawnInContext(width, height, *this, 0, 0, width, height);
  }

  // JPEG bytes at `quality` from 0 (smallest) to 1 (best), clamped; nullopt for an empty picture or
  // when the encoder fails.
  std::optional<std::vector<uint8_t>> jpegData(double quality) const;
  // PNG bytes (RGBA when some pixel is not opaque, else RGB); nullopt for an empty picture.
  std::optional<std::vector<uint8_t>> pngData() const;

 private:
  uint32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> rgba_;
};

inline std::optional<std::vector<uint8_t>> jpegRepresentation(const Image& image, double quality) {
  return image.jpegData(quality);
}

// True when the bytes decode as a picture.
inline bool isImageData(std::span<const uint8_t> bytes) { return Image::fromData(bytes).has_value(); }

}  // namespace platform
