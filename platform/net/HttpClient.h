#pragma once
// A plain HTTP client on libcurl for binary exchanges (a POST whose body is a packet): no cache,
// no cookies, no redirects unless asked. An asynchronous exchange reports its response head, each piece of
// data, and then either its end or its failure, in that order, on a chosen queue. cancel() never
// waits for the transfer; once it has returned, no event of that exchange starts.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/net/UrlRequest.h"

namespace platform {

struct HttpClientRequest {
  std::string url;  // http:// or https:// only
  std::string method = "POST";
  HttpHeaders headers;
  std::vector<uint8_t> body;
  double timeoutSeconds = 60;  // whole exchange; <= 0 means 60
  // A body longer than this fails the exchange with DataLengthExceedsMaximum.
  std::size_t maxBodyBytes = 64u * 1024 * 1024;
  // Follow redirects (up to 10, HTTP and HTTPS only); the events then describe the last answer.
  bool followRedirects = false;
  // Offer gzip and deflate and hand on the decoded body.
  bool decodeContent = false;
  // Leave the connection open for the next exchange with the same server, where the server allows
  // it (HTTP/1.1 keep-alive); such connections are shared by the process's transfers.
  bool reuseConnection = false;
};

// The events of one exchange; an empty slot is one the caller does not want. One that throws is
// logged as a failed item of its queue is, and the exchange's later events still come.
struct HttpClientEvents {
  std::function<void(const UrlResponse& head)> didReceiveResponse;
  std::function<void(std::vector<uint8_t> data)> didReceiveData;
  // Upload progress: bytes sent since the last report, in all, and the body's size.
  std::function<void(int64_t bytesSent, int64_t totalBytesSent, int64_t totalBytesExpected)> didSendBodyData;
  std::function<void()> didFinishLoading;
  std::function<void(const UrlError& error)> didFailWithError;
};

// One exchange in flight.
class HttpConnection {
 public:
  // Drops every event not yet started and stops the transfer soon after; never blocks.
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};

struct HttpClientResult {
  std::optional<UrlResponse> response;  // set whenever a response head came
  std::vector<uint8_t> data;
  std::optional<UrlError> error;  // set when the exchange failed
};

class HttpClient {
 public:
  // Starts at once on a transfer thread; events go to `queue` (nullptr: the main queue).
  static std::shared_ptr<HttpConnection> start(HttpClientRequest request, HttpClientEvents events,
                                               std::shared_ptr<DispatchQueue> queue);
  // Blocks the calling thread until the exchange ends. `cancelled`, when given, is asked as the
  // exchange goes (at least once a second, however silent the peer): true ends it with a Cancelled error.
  static HttpClientResult sendSynchronous(const HttpClientRequest& request, std::function<bool()> cancelled = {});
};

// Runs its exchanges on one serial queue's own thread, with libcurl's multi interface driven by
// that queue's I/O, instead of on a transfer thread: a reply wakes that queue and no other thread,
// and a caller that starts the next exchange from an event needs no hand-off either. Events go to
// that queue, in the same order and with the same cancel rule as HttpClient::start. Connections
// that asked for reuse are kept by this client (not the process-wide cache) for its next exchange.
// On the main queue, exchanges go through HttpClient::start instead.
class HttpQueueClient {
 public:
  explicit HttpQueueClient(std::shared_ptr<DispatchQueue> queue);
  // Exchanges still in flight end without another event; their connections close.
  ~HttpQueueClient();
  HttpQueueClient(const HttpQueueClient&) = delete;
  HttpQueueClient& operator=(const HttpQueueClient&) = delete;

  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }
  // Starts the exchange at once when called on the queue (or inside a sync onto it), else as soon
  // as the queue turns; its first event never comes from inside this call.
  std::shared_ptr<HttpConnection> start(HttpClientRequest request, HttpClientEvents events);
  // The same with events shared by many exchanges (a caller that sends one after another keeps one
  // set instead of making one per exchange): they never tell which exchange they report, so the
  // caller cancels an exchange before it starts the next.
  std::shared_ptr<HttpConnection> start(HttpClientRequest request, std::shared_ptr<const HttpClientEvents> events);

  struct Impl;

 private:
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<Impl> impl_;  // null on the main queue
};

}  // namespace platform
