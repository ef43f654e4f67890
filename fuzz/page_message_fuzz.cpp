// Page messages: what a page posts to the bridge, [callbackId, service, action, arguments]. A
// malformed one is refused with a reason; the scripts that carry results back read as they were.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/web/BridgeScript.h"
#include "platform/web/WebCommandQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::textOf(data, size);
  std::string error;
  auto command = platform::WebCommandQueue::parseMessage(text, &error);
  if (!command && error.empty()) std::abort();
  (void)platform::parsePluginResultScript(text);
  (void)platform::parsePageEventScript(text);
  return 0;
}
