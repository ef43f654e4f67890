#include "platform/net/UrlLoader.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/fs/AppFolders.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/UrlCache.h"
#include "platform/text/Ascii.h"

namespace platform {
namespace {

UrlError makeError(int code, std::string description, const std::optional<Url>& url) {
  UrlError e;
  e.code = code;
  e.localizedDescription = std::move(description);
  if (url) e.failingUrl = url->absoluteString();
  return e;
}

void splitContentType(const std::string& value, UrlResponse& response) {
  const auto semi = value.find(';');
  response.mimeType = lowercased(trimmed(value.substr(0, semi)));
  if (semi == std::string::npos) return;
  const std::string params = lowercased(value.substr(semi + 1));
  const auto cs = params.find("charset=");
  if (cs == std::string::npos) return;
  std::string charset(trimmed(params.substr(cs + 8, params.find(';', cs) - cs - 8)));
  if (!charset.empty() && charset.front() == '"') charset = charset.substr(1, charset.find('"', 1) - 1);
  if (!charset.empty()) response.textEncodingName = charset;
}

UrlLoadResult loadFile(const UrlRequest& request) {
  UrlLoadResult r;
  const auto path = request.url->filePath();
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) {
    r.error = makeError(UrlError::FileDoesNotExist, "The requested URL was not found on this server.", request.url);
    return r;
  }
  auto bytes = readFile(*path, UrlLoader::kMaxBodyBytes);
  if (!bytes) {
    r.error = makeError(UrlError::NoPermissionsToReadFile, "The file could not be read.", request.url);
    return r;
  }
  UrlResponse response(*request.url);
  response.mimeType = mimeTypeForPath(path->string());
  if (response.mimeType.rfind("text/", 0) == 0) response.textEncodingName = "utf-8";
  response.expectedContentLength = static_cast<int64_t>(bytes->size());
  r.response = std::move(response);
  r.data = std::move(*bytes);
  return r;
}

struct Transfer {
  const UrlConnection* connection;
  UrlResponse* response;
  std::vector<uint8_t>* data;
  bool tooLarge = false;
};

size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(buffer, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();  // a redirect or an interim answer starts a new head
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response->headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return size * count;
}

size_t onBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->data->size() + n > UrlLoader::kMaxBodyBytes) {
    t->tooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->data->insert(t->data->end(), buffer, buffer + n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->connection && t->connection->isCancelled() ? 1 : 0;
}

UrlError errorFor(CURLcode code, bool tooLarge, const std::optional<Url>& url) {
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

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

UrlLoadResult loadHttp(const UrlRequest& request, const UrlConnection* connection) {
  initCurl();

  UrlLoadResult r;
  auto cache = UrlCache::shared();
  const auto now = std::chrono::system_clock::now();
  if (request.cachePolicy != UrlCachePolicy::ReloadIgnoringLocalCacheData) {
    if (auto cached = cache->cachedResponse(request)) {
      if (request.cachePolicy != UrlCachePolicy::UseProtocolCachePolicy || isFresh(*cached, now)) {
        r.response = std::move(cached->response);
        r.data = std::move(cached->data);
        r.fromCache = true;
        return r;
      }
    }
    if (request.cachePolicy == UrlCachePolicy::ReturnCacheDataDontLoad) {
      r.error = makeError(UrlError::ResourceUnavailable, "The requested resource is not in the cache.", request.url);
      return r;
    }
  }

  CURL* curl = curl_easy_init();
  if (!curl) {
    r.error = makeError(UrlError::Unknown, "could not start a transfer", request.url);
    return r;
  }
  UrlResponse response(*request.url);
  Transfer t{connection, &response, &r.data};
  curl_slist* headers = nullptr;
  bool hasCookieHeader = false;
  for (const auto& [k, v] : request.headers) {
    // A header value with a line break would smuggle a second header.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    if (lowercased(k) == "cookie") hasCookieHeader = true;
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  if (request.httpShouldHandleCookies && !hasCookieHeader) {
    if (auto cookie = HttpCookieStorage::shared().cookieHeaderForUrl(*request.url)) {
      headers = curl_slist_append(headers, ("Cookie: " + *cookie).c_str());
    }
  }
  const long timeoutMs = request.timeoutInterval > 0
                             ? static_cast<long>(std::min(request.timeoutInterval, 86400.0) * 1000)
                             : 60000L;
  curl_easy_setopt(curl, CURLOPT_URL, request.url->absoluteString().c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "kuile/1.0");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (request.httpMethod == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.httpMethod == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.httpMethod != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.httpMethod.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
  }

  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) {
      if (auto u = Url::parse(effective)) response.url = *u;
    }
    if (auto ct = findHeader(response.headers, "Content-Type")) splitContentType(*ct, response);
    response.expectedContentLength = static_cast<int64_t>(r.data.size());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (code != CURLE_OK) {
    r.data.clear();
    r.error = errorFor(code, t.tooLarge, request.url);
    return r;
  }
  if (request.httpShouldHandleCookies) {
    HttpCookieStorage::shared().setCookiesFromHeaders(response.headers, response.url, request.mainDocumentUrl);
  }
  if (isCacheable(request, response)) {
    cache->storeCachedResponse(CachedUrlResponse{response, r.data, now}, request);
  }
  r.response = std::move(response);
  return r;
}

// A few threads take asynchronous loads in order; they stop (ending transfers in flight through the
// progress check) when the process exits.
class LoaderPool {
 public:
  static LoaderPool& instance() {
    static LoaderPool pool;
    return pool;
  }

  // The TLS library the transfers use registers its clean-up at exit when it starts. Starting it
  // before the pool exists makes the pool stop (and its threads release their TLS state) first.
  LoaderPool() { initCurl(); }

  void add(std::function<void(const std::atomic<bool>& stopping)> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (idle_ == 0 && threads_.size() < kThreads) threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
  }

  ~LoaderPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  static constexpr std::size_t kThreads = 4;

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
      job(stopping_);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void(const std::atomic<bool>&)>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace

std::string mimeTypeForPath(const std::string& path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  const std::string ext = lowercased(path.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js") return "application/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "xml") return "text/xml";
  if (ext == "txt") return "text/plain";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

UrlLoadResult UrlLoader::sendSynchronousRequest(const UrlRequest& request, const UrlConnection* connection) {
  if (!request.url) {
    UrlLoadResult r;
    r.error = makeError(UrlError::BadUrl, "bad URL", std::nullopt);
    return r;
  }
  if (request.url->isFileUrl()) return loadFile(request);
  if (request.url->isHttp()) return loadHttp(request, connection);
  UrlLoadResult r;
  r.error = makeError(UrlError::UnsupportedUrl, "unsupported URL", request.url);
  return r;
}

std::shared_ptr<UrlConnection> UrlLoader::load(UrlRequest request, Completion completion,
                                               std::shared_ptr<DispatchQueue> queue) {
  auto connection = std::make_shared<UrlConnection>();
  if (!queue) queue = DispatchQueue::main();
  LoaderPool::instance().add([request = std::move(request), completion = std::move(completion),
                              queue = std::move(queue), connection](const std::atomic<bool>&) mutable {
    UrlLoadResult result = sendSynchronousRequest(request, connection.get());
    if (connection->isCancelled()) return;
    queue->async([connection, completion = std::move(completion), result = std::move(result)]() mutable {
      if (!connection->isCancelled()) completion(std::move(result));
    });
  });
  return connection;
}

}  // namespace platform
