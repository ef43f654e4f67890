#pragma once
// The shared URL cache: responses kept in memory and on disk by URL, within two capacities. The
// app installs one at start-up; the URL loader stores cacheable responses in it and answers from
// it by the request's cache policy.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/UrlRequest.h"

namespace platform {

struct CachedUrlResponse {
  UrlResponse response;
  std::vector<uint8_t> data;
  std::chrono::system_clock::time_point storedAt;
};

class UrlCache {
 public:
  // A relative disk path is placed under the app's caches folder; nullopt keeps nothing on disk.
  UrlCache(std::size_t memoryCapacity, std::size_t diskCapacity, std::optional<std::string> diskPath);

  static std::shared_ptr<UrlCache> shared();               // made on first use: 4 MiB memory, 20 MiB disk
  static void setShared(std::shared_ptr<UrlCache> cache);  // nullptr: back to a fresh default

  std::optional<CachedUrlResponse> cachedResponse(const UrlRequest& request);
  // Ignored for entries larger than a twentieth of the capacity they would go to.
  void storeCachedResponse(const CachedUrlResponse& cached, const UrlRequest& request);
  void removeCachedResponse(const UrlRequest& request);
  void removeAllCachedResponses();

  std::size_t memoryCapacity() const { return memoryCapacity_; }
  std::size_t diskCapacity() const { return diskCapacity_; }
  std::size_t currentMemoryUsage() const;
  std::size_t currentDiskUsage() const;
  std::optional<std::filesystem::path> diskFolder() const { return diskFolder_; }

 private:
  std::optional<std::filesystem::path> fileFor(const std::string& key) const;
  void trimDisk();

  std::size_t memoryCapacity_, diskCapacity_;
  std::optional<std::filesystem::path> diskFolder_;
  mutable std::mutex mutex_;
  std::list<std::pair<std::string, CachedUrlResponse>> memory_;  // most recent first
  std::size_t memoryUsage_ = 0;
};

// Whether a response may be stored: GET, status 200, and no "no-store" in Cache-Control.
bool isCacheable(const UrlRequest& request, const UrlResponse& response);
// Whether a stored response is still fresh by its "max-age".
bool isFresh(const CachedUrlResponse& cached, std::chrono::system_clock::time_point now);

}  // namespace platform
