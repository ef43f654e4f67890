#include "platform/image/Image.h"

// jpeglib.h needs FILE declared first.
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>

namespace platform {

Image::Image(uint32_t width, uint32_t height, std::vector<uint8_t> rgba) {
  if (width == 0 || height == 0 || rgba.size() / 4 / width != height || rgba.size() != uint64_t{width} * height * 4) {
    return;
  }
  width_ = width;
  height_ = height;
  rgba_ = std::move(rgba);
}

Image Image::filled(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = a;
  }
  return Image(width, height, std::move(px));
}

namespace {

// libjpeg reports fatal errors through a callback that must not return: jump back out of it.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void onError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void silence(j_common_ptr) {}

}  // namespace

std::optional<std::vector<uint8_t>> jpegRepresentation(const Image& image, double quality) {
  if (image.empty()) return std::nullopt;
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = onError;
  err.base.output_message = silence;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // Rows converted to RGB; declared before the jump point so nothing needs unwinding after it.
  std::vector<uint8_t> row(static_cast<std::size_t>(image.width()) * 3);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return std::nullopt;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = image.width();
  cinfo.image_height = image.height();
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, std::clamp(static_cast<int>(quality * 100 + 0.5), 1, 100), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const auto& px = image.rgba();
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::size_t base = static_cast<std::size_t>(cinfo.next_scanline) * image.width() * 4;
    for (uint32_t x = 0; x < image.width(); ++x) {
      row[x * 3] = px[base + x * 4];
      row[x * 3 + 1] = px[base + x * 4 + 1];
      row[x * 3 + 2] = px[base + x * 4 + 2];
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> result(out, out + outSize);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return result;
}

}  // namespace platform
