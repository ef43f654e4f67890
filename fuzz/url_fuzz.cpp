// URLs come from outside: opened app URLs, page loads, redirects and the cache's own records.
// A parsed URL keeps its text; its parts and the script that hands an opened URL to the page
// never crash, and the script's argument reads back as exactly the URL text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/json/Json.h"
#include "platform/net/Url.h"
#include "platform/text/Utf8.h"
#include "platform/web/BridgeScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::textOf(data, size);
  if (auto url = platform::Url::parse(text)) {
    if (url->absoluteString() != text) std::abort();
    (void)url->filePath();
    const std::string bare = url->withoutFragment();
    // Dropping the fragment leaves a URL that parses to the same parts before it.
    auto again = platform::Url::parse(bare);
    if (!again || again->scheme() != url->scheme() || again->host() != url->host() || again->port() != url->port() ||
        again->path() != url->path() || again->query() != url->query() || again->fragment()) {
      std::abort();
    }
  }
  if (auto decoded = platform::percentDecode(text)) {
    auto back = platform::percentDecode(platform::percentEncode(*decoded, ""));
    if (!back || *back != *decoded) std::abort();
  }
  // The page gets exactly the text, whatever it holds (a page only ever gets UTF-8 text).
  if (platform::isValidUtf8(text)) {
    const std::string script = platform::handleOpenURLScript(text);
    const std::string_view head = "handleOpenURL(", tail = ");";
    if (script.size() < head.size() + tail.size()) std::abort();
    auto literal = platform::Json::tryParse(
        std::string_view(script).substr(head.size(), script.size() - head.size() - tail.size()));
    if (!literal || !literal->asString() || *literal->asString() != text) std::abort();
  }
  return 0;
}
