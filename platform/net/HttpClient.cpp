#include "platform/net/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

namespace platform {
namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

UrlError makeError(int code, std::string text, const std::string& url) {
  UrlError e;
  e.code = code;
  e.localizedDescription = std::move(text);
  e.failingUrl = url;
  return e;
}

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer hands to its observer as it goes.
struct Sink {
  std::function<void(const UrlResponse&)> onHead;
  std::function<void(const uint8_t*, std::size_t)> onData;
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
};

size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(buffer, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();  // a new head (after an interim 1xx answer)
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {  // the final head: interim 1xx heads are skipped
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
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->sink->cancelled && t->sink->cancelled() ? 1 : 0;
}

UrlError errorFor(CURLcode code, bool tooLarge, const std::string& url) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return makeError(UrlError::TimedOut, "The request timed out.", url);
    case CURLE_COULDNT_CONNECT: return makeError(UrlError::CannotConnectToHost, "Could not connect to the server.", url);
    case CURLE_COULDNT_RESOLVE_HOST:
      return makeError(UrlError::CannotFindHost, "A server with the specified hostname could not be found.", url);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return makeError(UrlError::NetworkConnectionLost, "The network connection was lost.", url);
    case CURLE_ABORTED_BY_CALLBACK: return makeError(UrlError::Cancelled, "cancelled", url);
    case CURLE_UNSUPPORTED_PROTOCOL: return makeError(UrlError::UnsupportedUrl, "unsupported URL", url);
    case CURLE_URL_MALFORMAT: return makeError(UrlError::BadUrl, "bad URL", url);
    case CURLE_WRITE_ERROR:
      if (tooLarge) return makeError(UrlError::DataLengthExceedsMaximum, "resource exceeds maximum size", url);
      [[fallthrough]];
    default: return makeError(UrlError::Unknown, curl_easy_strerror(code), url);
  }
}

// Runs one exchange on the calling thread; the error, when it failed.
std::optional<UrlError> perform(const HttpClientRequest& request, Sink& sink) {
  initCurl();
  const auto scheme = request.url.substr(0, request.url.find(':'));
  if (scheme != "http" && scheme != "https") return makeError(UrlError::UnsupportedUrl, "unsupported URL", request.url);
  CURL* curl = curl_easy_init();
  if (!curl) return makeError(UrlError::Unknown, "could not start a transfer", request.url);
  Transfer t{&request, &sink, std::nullopt, {}, 0, false, 0, false, curl};
  // No "Expect: 100-continue" round: the server answers the whole body at once.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& [k, v] : request.headers) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  const double seconds = request.timeoutSeconds > 0 ? std::min(request.timeoutSeconds, 86400.0) : 60.0;
  const long timeoutMs = std::max(1L, static_cast<long>(seconds * 1000));
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A proxy from the environment is honoured, except for this machine.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "kuile/1.0");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Never a null pointer: libcurl would then read the body from standard input.
    static const char kEmpty[] = "";
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                     request.body.empty() ? kEmpty : reinterpret_cast<const char*>(request.body.data()));
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return errorFor(code, t.tooLarge, request.url);
  if (!t.headDelivered) return makeError(UrlError::BadServerResponse, "no response head", request.url);
  return std::nullopt;
}

// Transfer threads: grow to a few as exchanges need them; at exit, running transfers are stopped
// through their progress check and the threads joined.
class TransferPool {
 public:
  static TransferPool& instance() {
    static TransferPool pool;
    return pool;
  }
  TransferPool() { initCurl(); }
  ~TransferPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void add(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (idle_ == 0 && threads_.size() < kThreads) threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
  }

  bool stopping() const { return stopping_; }

 private:
  static constexpr std::size_t kThreads = 16;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace

std::shared_ptr<HttpConnection> HttpClient::start(HttpClientRequest request, HttpClientEvents events,
                                                  std::shared_ptr<DispatchQueue> queue) {
  auto connection = std::make_shared<HttpConnection>();
  if (!queue) queue = DispatchQueue::main();
  auto shared = std::make_shared<HttpClientEvents>(std::move(events));
  // Each event is posted in order to the queue and checks the cancel mark when it runs there, so a
  // cancel made on that queue drops every later event.
  auto post = [queue, connection](std::function<void()> call) {
    queue->async([connection, call = std::move(call)] {
      if (!connection->isCancelled()) call();
    });
  };
  TransferPool::instance().add([request = std::move(request), shared, post, connection] {
    Sink sink;
    sink.onHead = [&](const UrlResponse& head) {
      if (shared->didReceiveResponse) post([shared, head] { shared->didReceiveResponse(head); });
    };
    sink.onData = [&](const uint8_t* data, std::size_t n) {
      if (shared->didReceiveData) {
        post([shared, chunk = std::vector<uint8_t>(data, data + n)]() mutable { shared->didReceiveData(std::move(chunk)); });
      }
    };
    sink.cancelled = [&] { return connection->isCancelled() || TransferPool::instance().stopping(); };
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
