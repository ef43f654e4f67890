// URL-cache entries on disk: the cache folder sits in the home, where anything may have replaced
// a file. The input is one entry file (a JSON head line, then the body); the cache reads it for
// the request it is named after and answers with that response or with nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>

#include "fuzz/FuzzSupport.h"
#include "platform/net/UrlCache.h"

namespace {

struct Cache {
  std::shared_ptr<platform::UrlCache> cache;
  platform::UrlRequest request;
  std::filesystem::path entry;
};

// A cache with no memory part, so every read goes to the file; the entry's file is found by
// storing one response and looking where it went.
const Cache& cache() {
  static const Cache c = [] {
    Cache c;
    c.cache = std::make_shared<platform::UrlCache>(0, 1u << 20, (fuzz::useTempHome() / "url-cache").string());
    c.request = platform::UrlRequest(*platform::Url::parse("https://www.example.com/app/index.html"));
    platform::UrlResponse response(*c.request.url);
    response.statusCode = 200;
    response.mimeType = "text/html";
    response.headers = {{"Cache-Control", "max-age=60"}};
    c.cache->storeCachedResponse(platform::CachedUrlResponse{response, {'h', 'i'}, std::chrono::system_clock::now()},
                                 c.request);
    for (const auto& e : std::filesystem::directory_iterator(*c.cache->diskFolder())) c.entry = e.path();
    if (c.entry.empty() || !c.cache->cachedResponse(c.request)) std::abort();
    return c;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Cache& c = cache();
  fuzz::putFile(c.entry, std::span<const uint8_t>(data, size));
  if (auto hit = c.cache->cachedResponse(c.request)) {
    // Only an entry for this very URL answers, with the body that follows the head.
    if (hit->response.url.withoutFragment() != c.request.url->withoutFragment()) std::abort();
    if (hit->data.size() >= size) std::abort();
    (void)platform::isFresh(*hit, std::chrono::system_clock::now());
  }
  return 0;
}
