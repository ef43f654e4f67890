// Open-platform replies: web API reply bytes (UTF-8 or GB 18030, JSON or not) and archived
// APIResponse records handed over by another app. Neither may crash; an archive that decodes must
// archive again to a record that decodes to the same fields.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "openplatform/net/APIResponse.h"
#include "openplatform/net/ReplyText.h"
#include "openplatform/net/VkpOpenSDKErrorUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);

  openplatform::ParsedReply reply = openplatform::parseReply(bytes);
  if (reply.object && reply.object->isObject()) {
    openplatform::APIResponse r;
    r.jsonResponse = *reply.object;
    openplatform::VkpOpenSDKErrorUtil::apiResponseConvert(r);
  }

  auto record = openplatform::unarchiveAPIResponse(bytes);
  if (record) {
    auto again = openplatform::archiveAPIResponse(*record);
    if (!again) return 0;  // e.g. a text the writer refuses
    auto back = openplatform::unarchiveAPIResponse(*again);
    if (!back || back->detailRetCode != record->detailRetCode || back->retCode != record->retCode ||
        back->seq != record->seq || back->errorMsg != record->errorMsg || back->message != record->message) {
      std::abort();
    }
  }
  return 0;
}
