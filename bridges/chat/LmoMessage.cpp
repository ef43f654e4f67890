/*
 * Holds the thumbnail encoding, the one message operation needing the full Image type.
 */
#include "bridges/chat/LmoMessage.h"

#include "platform/image/Image.h"

namespace lumo {

void LmoMediaMessage::setThumbImage(const platform::Image* image) {
  if (!image) return;
  if (auto jpeg = image->jpegData(0.6)) thumbData = std::move(*jpeg);
}

}  // namespace lumo
