#include "platform/net/HttpClient.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/net/CurlSupport.h"

namespace platform {
namespace {

using curl_support::makeUrlError;

// What one transfer hands to its observer as it goes.
struct Sink {
  std::function<void(const UrlResponse&)> onHead;
  std::function<void(const uint8_t*, std::size_t)> onData;
  std::function<void(int64_t sent, int64_t total)> onUpload;
  std::function<bool()> cancelled;
};

struct Transfer {
  const HttpClientRequest* request;
  Sink* sink;
  std::optional<UrlResponse> response;
  HttpHeaders headers;
  int status = 0;
  bool headDelivered = false;
  std::size_t received = 0;
  bool tooLarge = false;
  CURL* curl = nullptr;
  int64_t uploaded = 0;
};

size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(buffer, n);
  curl_support::takeHeaderLine(line, t->headers);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool followed = t->request->followRedirects && status >= 300 && status < 400 &&
                          findHeader(t->headers, "Location").has_value();
    if (status >= 200 && !followed) {  // the final head: interim 1xx heads and followed redirects are skipped
      UrlResponse r(Url::parse(t->request->url).value_or(Url::parse("http://invalid/").value()));
      r.statusCode = static_cast<int>(status);
      r.headers = t->headers;
      if (auto cl = findHeader(r.headers, "Content-Length")) r.expectedContentLength = std::atoll(cl->c_str());
      t->response = r;
      t->status = r.statusCode;
      if (!t->headDelivered) {
        t->headDelivered = true;
        if (t->sink->onHead) t->sink->onHead(r);
      }
    }
  }
  return n;
}

size_t onBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->received + n > t->request->maxBodyBytes) {
    t->tooLarge = true;
    return 0;  // libcurl stops with a write error
  }
  t->received += n;
  if (t->sink->onData && n > 0) t->sink->onData(reinterpret_cast<const uint8_t*>(buffer), n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow > t->uploaded && t->sink->onUpload) {
    t->uploaded = ulnow;
    t->sink->onUpload(ulnow, static_cast<int64_t>(t->request->body.size()));
  }
  return t->sink->cancelled && t->sink->cancelled() ? 1 : 0;
}

// The connections (and name look-ups) that exchanges asking for reuse leave open, shared by the
// transfer threads. Never released: a transfer may still hold it while the process ends.
CURLSH* connectionShare() {
  static CURLSH* share = [] {
    curl_support::initCurl();
    CURLSH* s = curl_share_init();
    if (!s) return s;
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void*) {
      locks[data].lock();
    });
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return s;
  }();
  return share;
}

// Runs one exchange on the calling thread; the error, when it failed.
std::optional<UrlError> perform(const HttpClientRequest& request, Sink& sink) {
  const auto scheme = request.url.substr(0, request.url.find(':'));
  if (scheme != "http" && scheme != "https") {
    return makeUrlError(UrlError::UnsupportedUrl, "unsupported URL", request.url);
  }
  curl_support::EasyTransfer transfer;
  if (!transfer.handle()) return makeUrlError(UrlError::Unknown, "could not start a transfer", request.url);
  Transfer t{&request, &sink, std::nullopt, {}, 0, false, 0, false, transfer.handle(), 0};
  // No "Expect: 100-continue" round: the server answers the whole body at once.
  transfer.addHeaderLine("Expect:");
  for (const auto& [k, v] : request.headers) transfer.addHeader(k, v);
  const double seconds = request.timeoutSeconds > 0 ? std::min(request.timeoutSeconds, 86400.0) : 60.0;
  const long timeoutMs = std::max(1L, static_cast<long>(seconds * 1000));
  transfer.setCommonOptions(request.url, timeoutMs, onHeader, onBody, onProgress, &t);
  // A proxy from the environment is honoured, except for this machine.
  curl_easy_setopt(transfer.handle(), CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  if (request.followRedirects) {
    curl_easy_setopt(transfer.handle(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(transfer.handle(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(transfer.handle(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (request.decodeContent) curl_easy_setopt(transfer.handle(), CURLOPT_ACCEPT_ENCODING, "");
  if (request.reuseConnection) {
    if (CURLSH* share = connectionShare()) curl_easy_setopt(transfer.handle(), CURLOPT_SHARE, share);
  }
  transfer.setMethodAndBody(request.method, request.body);
  const CURLcode code = transfer.perform();
  if (code != CURLE_OK) return curl_support::errorFor(code, t.tooLarge, request.url);
  if (!t.headDelivered) return makeUrlError(UrlError::BadServerResponse, "no response head", request.url);
  return std::nullopt;
}

// Up to 16 exchanges at once; at exit, running ones are stopped through their progress check.
curl_support::TransferThreads& transferThreads() {
  static curl_support::TransferThreads threads(16);
  return threads;
}

}  // namespace

std::shared_ptr<HttpConnection> HttpClient::start(HttpClientRequest request, HttpClientEvents events,
                                                  std::shared_ptr<DispatchQueue> queue) {
  auto connection = std::make_shared<HttpConnection>();
  if (!queue) queue = DispatchQueue::main();
  auto shared = std::make_shared<HttpClientEvents>(std::move(events));
  // Events run in order on the queue and each checks the cancel mark when it runs there, so a cancel
  // made on that queue drops every later event. Events that come while earlier ones still wait
  // join them: a small response's head, body and end wake the queue once.
  struct Outbox {
    std::mutex mutex;
    std::vector<std::function<void()>> events;
  };
  auto outbox = std::make_shared<Outbox>();
  auto post = [queue, connection, outbox](std::function<void()> call) {
    {
      std::lock_guard lock(outbox->mutex);
      outbox->events.push_back(std::move(call));
      if (outbox->events.size() > 1) return;  // a drain is on its way
    }
    queue->async([connection, outbox] {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lock(outbox->mutex);
        batch.swap(outbox->events);
      }
      for (auto& event : batch) {
        if (connection->isCancelled()) return;
        event();
      }
    });
  };
  transferThreads().add([request = std::move(request), shared, post, connection] {
    Sink sink;
    sink.onHead = [&](const UrlResponse& head) {
      if (shared->didReceiveResponse) post([shared, head] { shared->didReceiveResponse(head); });
    };
    sink.onData = [&](const uint8_t* data, std::size_t n) {
      if (shared->didReceiveData) {
        post([shared, chunk = std::vector<uint8_t>(data, data + n)]() mutable { shared->didReceiveData(std::move(chunk)); });
      }
    };
    int64_t reported = 0;
    sink.onUpload = [&](int64_t sent, int64_t total) {
      if (shared->didSendBodyData) {
        post([shared, delta = sent - reported, sent, total] { shared->didSendBodyData(delta, sent, total); });
      }
      reported = sent;
    };
    sink.cancelled = [&] { return connection->isCancelled() || transferThreads().stopping(); };
    auto error = perform(request, sink);
    if (connection->isCancelled()) return;
    if (error) {
      if (shared->didFailWithError) post([shared, e = *error] { shared->didFailWithError(e); });
    } else if (shared->didFinishLoading) {
      post([shared] { shared->didFinishLoading(); });
    }
  });
  return connection;
}

HttpClientResult HttpClient::sendSynchronous(const HttpClientRequest& request) {
  HttpClientResult result;
  Sink sink;
  sink.onHead = [&](const UrlResponse& head) { result.response = head; };
  sink.onData = [&](const uint8_t* data, std::size_t n) { result.data.insert(result.data.end(), data, data + n); };
  result.error = perform(request, sink);
  if (result.error) result.data.clear();
  return result;
}

}  // namespace platform
