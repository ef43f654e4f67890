/*
 * Converts PNG and JPEG bytes to RGBA pixels and back, and draws one bitmap scaled into another.
 * Decoding goes through fromData, which tries fromPng and then decodeJpeg, whose RGB output it
 * widens to RGBA. Sizes pass sizeFits before pixel memory is taken, and the finished buffer moves
 * into the constructor, which checks it again. Fatal libjpeg errors come back by longjmp into the
 * helper that made the call, while libpng reports through return values; both end as nullopt for
 * the caller.
 */
#include "platform/image/Image.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace platform {
namespace {

// libjpeg sees only mgr, so it must stay the first member: onError casts that pointer back to the
// whole trap to reach jump.
struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default handler ends the process.
// Jumping back to the setjmp turns a bad file into a plain false.
[[noreturn]] void onError(j_common_ptr info) {
  auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
  std::longjmp(trap->jump, 1);
}

void silent(j_common_ptr) {}

// The sides are checked before the product, and maxPixels can only lower the built-in limit. For
// example, 16384 x 2048 is exactly kMaxPixels and fits, while 16384 x 2049 does not.
bool sizeFits(uint64_t w, uint64_t h, uint64_t maxPixels = Image::kMaxPixels) {
  return w > 0 && h > 0 && w <= Image::kMaxSide && h <= Image::kMaxSide &&
         w * h <= std::min(maxPixels, Image::kMaxPixels);
}

// The decode runs in a plain function without objects that need destructors between setjmp and
// the decoder's calls, so a longjmp out of libjpeg skips nothing.
bool decodeJpeg(std::span<const uint8_t> bytes, uint64_t maxPixels, uint32_t& w, uint32_t& h,
                std::vector<uint8_t>& out) {
  // Zeroed so that jpeg_destroy_decompress does nothing harmful if the jump comes before
  // jpeg_create_decompress has set up its memory manager.
  jpeg_decompress_struct info{};
  ErrorTrap trap{};
  info.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = onError;
  trap.mgr.output_message = silent;
  // Must come before the first libjpeg call that can fail, since onError jumps here.
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !sizeFits(info.image_width, info.image_height, maxPixels)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Set after jpeg_read_header, which fills in its own default, and before jpeg_start_decompress,
  // which fixes the conversion. A colour space libjpeg cannot turn into RGB ends in onError.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  w = info.output_width;
  h = info.output_height;
  out.resize(static_cast<size_t>(w) * h * 3);
  while (info.output_scanline < info.output_height) {
    // output_scanline counts the rows already written, so it gives the offset of the next one:
    // with w = 10, row 2 starts at byte 60.
    JSAMPROW row = out.data() + static_cast<size_t>(info.output_scanline) * w * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  // Read after jpeg_finish_decompress so that warnings raised while finishing count too.
  const bool clean = trap.mgr.num_warnings == 0;  // a truncated file only warns
  jpeg_destroy_decompress(&info);
  return clean;
}

bool encodeJpeg(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, int quality, std::vector<uint8_t>& out) {
  jpeg_compress_struct info{};
  // One row converted to RGB; made before the jump point so nothing needs unwinding after it.
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  ErrorTrap trap{};
  // With a null buffer and zero size, jpeg_mem_dest allocates with malloc and grows the block
  // itself, so this function owns it and releases it with free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  info.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = onError;
  trap.mgr.output_message = silent;
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  // Follows jpeg_set_defaults, which would otherwise reset the quality tables; the defaults in
  // turn depend on in_color_space being set.
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    const uint8_t* px = rgba.data() + static_cast<size_t>(info.next_scanline) * w * 4;
    // Colours are copied without blending, so a fully transparent red pixel comes out solid red.
    for (uint32_t x = 0; x < w; ++x) {
      row[x * 3] = px[x * 4];
      row[x * 3 + 1] = px[x * 4 + 1];
      row[x * 3 + 2] = px[x * 4 + 2];
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // buffer and size hold their final values only once jpeg_finish_compress has run.
  out.assign(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return true;
}

}  // namespace

Image::Image(uint32_t width, uint32_t height, std::vector<uint8_t> rgba) {
  // A rejected size leaves the members at their defaults, so the result reports empty(). A 2 x 3
  // picture needs exactly 24 bytes.
  if (!sizeFits(width, height) || rgba.size() != uint64_t{width} * height * 4) return;
  width_ = width;
  height_ = height;
  rgba_ = std::move(rgba);
}

std::optional<Image> Image::filled(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (!sizeFits(width, height)) return std::nullopt;
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = a;
  }
  return Image(width, height, std::move(px));
}

std::optional<Image> Image::fromPng(std::span<const uint8_t> bytes, uint64_t maxPixels) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || !std::equal(kSignature, kSignature + 8, bytes.begin())) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The header's size is checked before any pixel memory is taken.
  if (!sizeFits(image.width, image.height, maxPixels)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Asks libpng to convert whatever the file holds to 8-bit RGBA. PNG_IMAGE_SIZE depends on this
  // format, so it has to be set first.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return Image(image.width, image.height, std::move(rgba));
}

std::optional<std::vector<uint8_t>> Image::pngData() const {
  if (empty()) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width_;
  image.height = height_;
  image.format = hasAlpha() ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // Declared at this level because pixels may point into it until both writes are done.
  std::vector<uint8_t> rgb;
  const void* pixels = rgba_.data();
  if (image.format == PNG_FORMAT_RGB) {
    rgb.reserve(static_cast<size_t>(width_) * height_ * 3);
    for (size_t i = 0; i < rgba_.size(); i += 4) rgb.insert(rgb.end(), rgba_.begin() + i, rgba_.begin() + i + 3);
    pixels = rgb.data();
  }
  png_alloc_size_t size = 0;
  // With no buffer this call only works out the size; the second one writes the bytes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr)) return std::nullopt;
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr)) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<Image> Image::fromData(std::span<const uint8_t> bytes, uint64_t maxPixels) {
  if (auto png = fromPng(bytes, maxPixels)) return png;
  // JPEG files start with the SOI marker.
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgb;
  if (!decodeJpeg(bytes, maxPixels, w, h, rgb)) return std::nullopt;
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  // i steps over RGB triples and j over RGBA quads, so the third pixel moves from byte 6 to byte
  // 8.
  for (size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
    rgba[j] = rgb[i];
    rgba[j + 1] = rgb[i + 1];
    rgba[j + 2] = rgb[i + 2];
    rgba[j + 3] = 255;
  }
  return Image(w, h, std::move(rgba));
}

std::optional<std::vector<uint8_t>> Image::jpegData(double quality) const {
  // NaN counts as 0 because clamp would let it through to lround. 0.754 gives 75, and 0 is raised
  // to 1 below.
  const int q = static_cast<int>(std::lround(std::clamp(std::isnan(quality) ? 0.0 : quality, 0.0, 1.0) * 100));
  std::vector<uint8_t> out;
  if (empty() || !encodeJpeg(rgba_, width_, height_, std::max(q, 1), out)) return std::nullopt;
  return out;
}

bool Image::hasAlpha() const {
  for (size_t i = 3; i < rgba_.size(); i += 4)
    if (rgba_[i] != 255) return true;
  return false;
}

std::optional<Image> Image::drawnInContext(uint32_t width, uint32_t height, const Image& source, double x, double y,
                                           double drawWidth, double drawHeight) {
  if (!sizeFits(width, height) || source.empty()) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4, 0);
  // A rectangle without positive size or with a non-finite origin draws nothing, and the result is
  // a fully transparent picture, not nullopt.
  if (drawWidth > 0 && drawHeight > 0 && std::isfinite(x) && std::isfinite(y)) {
    const double sx = source.width_ / drawWidth, sy = source.height_ / drawHeight;
    for (uint32_t row = 0; row < height; ++row) {
      // Maps the centre of the context pixel back into the source. Shrinking 4 rows to 2 gives sy
      // = 2, so rows 0 and 1 sample at 1.0 and 3.0, which are source rows 1 and 3.
      const double v = (row + 0.5 - y) * sy;
      // Checked before the cast, since converting a negative double to unsigned is undefined.
      if (v < 0 || v >= source.height_) continue;
      const auto srcRow = static_cast<uint32_t>(v);
      for (uint32_t col = 0; col < width; ++col) {
        const double u = (col + 0.5 - x) * sx;
        if (u < 0 || u >= source.width_) continue;
        const auto srcCol = static_cast<uint32_t>(u);
        const size_t from = (static_cast<size_t>(srcRow) * source.width_ + srcCol) * 4;
        const size_t to = (static_cast<size_t>(row) * width + col) * 4;
        // All four bytes are copied, so source alpha replaces the context's and is not blended.
        std::copy_n(source.rgba_.begin() + static_cast<std::ptrdiff_t>(from), 4,
                    out.begin() + static_cast<std::ptrdiff_t>(to));
      }
    }
  }
  return Image(width, height, std::move(out));
}

}  // namespace platform
