// Page messages: what a page posts to the bridge, [callbackId, service, action, arguments]. A
// malformed one is refused with a reason; the scripts that carry results back read as they were.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "fuzz/FuzzSupport.h"
#include "platform/web/BridgeScript.h"
#include "platform/web/WebCommandQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::textOf(data, size);
  const auto read = platform::WebCommandQueue::readMessage(text);
  if (const auto* refusal = std::get_if<platform::WebCommandQueue::Refusal>(&read)) {
    if (refusal->reason.empty()) std::abort();
  }
  (void)platform::parsePluginResultScript(text);
  (void)platform::parsePageEventScript(text);
  return 0;
}
