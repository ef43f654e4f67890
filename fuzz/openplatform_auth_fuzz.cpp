// What other apps and pages hand the authorisation code: archived dictionaries on a pasteboard,
// answer pairs in a URL, and script-bridge URLs of a page. None may crash; a decoded dictionary
// holds only plain values, and a "cb" accepted as an identifier path has no characters that could
// end the call it is put in.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "openplatform/OpenApi.h"
#include "openplatform/VkpLoginViewKit.h"
#include "openplatform/VornexOAuth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto dict = openplatform::OpenApi::unarchiveDictionary(bytes)) {
    for (const auto& [k, v] : *dict) {
      if (!v.string() && !v.data() && !v.int64Value() && !v.realValue()) std::abort();
      (void)openplatform::expiresInSeconds(&v);
    }
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)openplatform::VkpLoginViewKit::parseURLParams(text);
  (void)openplatform::VornexOAuth::parseURLParams(text);
  if (openplatform::VkpLoginViewKit::isPlainIdentifierPath(text) &&
      text.find_first_of("();'\"`\\ \n{}[]+-=<>") != std::string::npos) {
    std::abort();
  }
  static auto kit = openplatform::VkpWebViewKit::create("about:blank", std::nullopt, {});
  (void)kit->runBridgeCall("VkpWebViewKit://" + text);
  return 0;
}
