// What the web container reads from outside: page messages, its configuration file, opened URLs
// and the cookies of HTTP answers. None of it may crash; an opened URL must reach the page as one
// string literal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/Json.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/Url.h"
#include "platform/web/BridgeScript.h"
#include "platform/web/WebCommandQueue.h"
#include "platform/web/WebContainerConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::WebCommandQueue::parseMessage(text);
  (void)platform::WebContainerConfig::parse(text);
  if (auto url = platform::Url::parse(text)) {
    (void)url->filePath();
    (void)platform::HttpCookieStorage::parseSetCookie(text, *url);
  }
  // The script's argument reads back as exactly the URL text.
  const std::string script = platform::handleOpenURLScript(text);
  const std::string_view head = "handleOpenURL(", tail = ");";
  auto literal = platform::Json::tryParse(std::string_view(script).substr(head.size(), script.size() - head.size() - tail.size()));
  if (!literal || !literal->asString() || *literal->asString() != text) std::abort();
  return 0;
}
