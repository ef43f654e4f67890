// Pictures from outside: the login server's picture challenge and the share pictures fetched from
// the page's address arrive as PNG or JPEG bytes. Whatever decodes goes where the app sends it:
// the page's picture text (PNG or JPEG again), the chat app's thumbnail and the messenger's
// preview. The decoder's budget here is a small picture's, so a large declared size (refused at
// the full budget only after its memory is taken) costs a run nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/ShareHooks.h"
#include "app/plugins/AuthManager.h"
#include "bridges/chat/AppCommunicateData.h"
#include "bridges/messenger/JyApiTask.h"
#include "platform/image/Image.h"

namespace {
constexpr uint64_t kFuzzPixels = 256 * 256;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto image = platform::Image::fromData(bytes, kFuzzPixels);
  if (!image) return 0;
  if (uint64_t{image->width()} * image->height() > kFuzzPixels) std::abort();
  (void)AuthManager::image2DataURL(*image);
  if (auto thumb = chatThumbnail(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      thumb && thumb->size() > lumo::LmoLimits::kThumbData) {
    std::abort();
  }
  if (auto preview = jyapi::UIImageScaleSizeToFill(image, 140, 140)) (void)preview->jpegData(0.8);
  return 0;
}
