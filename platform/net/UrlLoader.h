#pragma once
// URL loading: file and HTTP(S) addresses, with the request's time-out, cache policy and cookies.
// HTTP goes through libcurl; the shared URL cache and cookie storage take part as the request
// asks. Asynchronous loads run on a small pool of loader threads and report on a chosen queue.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/net/UrlRequest.h"

namespace platform {

struct UrlLoadResult {
  std::optional<UrlResponse> response;  // set whenever an answer came, whatever its status
  std::vector<uint8_t> data;
  std::optional<UrlError> error;  // set when the load failed; then `response` may be absent
  bool fromCache = false;
};

// A load in flight. Cancelling stops the transfer and drops its completion.
class UrlConnection {
 public:
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};

class UrlLoader {
 public:
  using Completion = std::function<void(UrlLoadResult)>;

  // Bodies larger than this fail with DataLengthExceedsMaximum rather than filling memory.
  static constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;

  // Blocks the calling thread until the load ends.
  static UrlLoadResult sendSynchronousRequest(const UrlRequest& request, const UrlConnection* connection = nullptr);

  // Returns at once; `completion` runs on `queue` (nullptr: the main queue) unless cancelled first.
  static std::shared_ptr<UrlConnection> load(UrlRequest request, Completion completion,
                                             std::shared_ptr<DispatchQueue> queue = nullptr);
};

// "text/html" for ".html", by a file name's extension; "application/octet-stream" when unknown.
std::string mimeTypeForPath(const std::string& path);

}  // namespace platform
