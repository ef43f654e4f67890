/*
 * Loads a URL into a single result that holds either a response with its body or an error.
 * sendSynchronousRequest() does the work on the calling thread and picks the path by scheme: a
 * file is read directly, while http and https go through the cache, then libcurl, then the cookie
 * store and the cache again. During a transfer libcurl calls back into a Transfer that points at
 * loadHttp's own locals. load() runs the same function on a pool of threads and posts the result
 * to a queue unless the connection was cancelled.
 */
#include "platform/net/UrlLoader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/fs/AppFolders.h"
#include "platform/net/CurlSupport.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/UrlCache.h"
#include "platform/text/Ascii.h"

namespace platform {
namespace {

UrlError makeError(int code, std::string description, const std::optional<Url>& url) {
  return curl_support::makeUrlError(code, std::move(description),
                                    url ? std::optional(url->absoluteString()) : std::nullopt);
}

// For a value like 'text/HTML; Charset="UTF-8"; x=1' this gives the type "text/html" and the
// encoding "utf-8". Without a charset the encoding is left as it was.
void splitContentType(const std::string& value, UrlResponse& response) {
  const auto semi = value.find(';');
  response.mimeType = lowercased(trimmed(value.substr(0, semi)));
  if (semi == std::string::npos) return;
  const std::string params = lowercased(value.substr(semi + 1));
  const auto cs = params.find("charset=");
  if (cs == std::string::npos) return;
  // The 8 is the length of "charset=". With no further ';' find returns npos and the count becomes
  // huge, which substr cuts to the end of the text. The line below relies on the same for a
  // missing closing quote.
  std::string charset(trimmed(params.substr(cs + 8, params.find(';', cs) - cs - 8)));
  if (!charset.empty() && charset.front() == '"') charset = charset.substr(1, charset.find('"', 1) - 1);
  if (!charset.empty()) response.textEncodingName = charset;
}

UrlLoadResult loadFile(const UrlRequest& request) {
  UrlLoadResult r;
  const auto path = request.url->filePath();
  std::error_code ec;
  // A directory or a path with a bad escape sets no error code, so it ends below as not found.
  if (!path || !std::filesystem::is_regular_file(*path, ec)) {
    // A file that is there but cannot be reached says why; one that is missing is not found.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      r.error = makeError(UrlError::NoPermissionsToReadFile, "The file could not be read: " + ec.message() + ".",
                          request.url);
      return r;
    }
    r.error = makeError(UrlError::FileDoesNotExist, "The requested URL was not found on this server.", request.url);
    return r;
  }
  // readFile's result carries no reason, so errno is used for it: cleared first so that an older
  // error is not reported, and copied right after, before building the message can change it. If
  // it is still 0 the message gives no reason.
  errno = 0;
  auto bytes = readFile(*path, UrlLoader::kMaxBodyBytes);
  if (!bytes) {
    const int error = errno;
    r.error = makeError(UrlError::NoPermissionsToReadFile,
                        error != 0 ? "The file could not be read: " + std::string(std::strerror(error)) + "."
                                   : std::string("The file could not be read."),
                        request.url);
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

// What the libcurl callbacks get as their user pointer. It owns nothing: the response and the data
// belong to loadHttp and must outlive the transfer. connection may be null, and then the load
// cannot be cancelled.
struct Transfer {
  const UrlConnection* connection;
  UrlResponse* response;
  std::vector<uint8_t>* data;
  bool tooLarge = false;
};

size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  curl_support::takeHeaderLine(std::string_view(buffer, size * count), t->response->headers);
  // libcurl takes any other count than the one it passed as a failure and ends the transfer.
  return size * count;
}

size_t onBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Checked before the bytes are added, so the body never grows past the limit. tooLarge lets
  // errorFor tell this stop from other write errors, as libcurl reports both with the same code.
  if (t->data->size() + n > UrlLoader::kMaxBodyBytes) {
    t->tooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->data->insert(t->data->end(), buffer, buffer + n);
  return n;
}

// libcurl calls this again and again during a transfer, also while no data arrives, so a cancel
// takes effect without waiting for the server. A result other than 0 aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->connection && t->connection->isCancelled() ? 1 : 0;
}

UrlLoadResult loadHttp(const UrlRequest& request, const UrlConnection* connection) {
  UrlLoadResult r;
  auto cache = UrlCache::shared();
  // Taken before the transfer and later used as storedAt, so the time spent loading counts towards
  // the age: with max-age=60 and a load of 10 seconds, about 50 seconds of freshness remain.
  const auto now = std::chrono::system_clock::now();
  if (request.cachePolicy != UrlCachePolicy::ReloadIgnoringLocalCacheData) {
    if (auto cached = cache->cachedResponse(request)) {
      // Only UseProtocolCachePolicy asks for freshness; the other policies that get here accept an
      // entry of any age. A hit returns at once, without touching the network or the cookie store.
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

  curl_support::EasyTransfer transfer;
  CURL* curl = transfer.handle();
  if (!curl) {
    r.error = makeError(UrlError::Unknown, "could not start a transfer", request.url);
    return r;
  }
  UrlResponse response(*request.url);
  Transfer t{connection, &response, &r.data};
  bool hasCookieHeader = false;
  for (const auto& [k, v] : request.headers) {
    // A Cookie header set by the caller replaces the stored cookies, but only if addHeader
    // accepted it; a refused one leaves the stored cookies in use.
    if (transfer.addHeader(k, v) && lowercased(k) == "cookie") hasCookieHeader = true;
  }
  if (request.httpShouldHandleCookies && !hasCookieHeader) {
    if (auto cookie = HttpCookieStorage::shared().cookieHeaderForUrl(*request.url)) {
      transfer.addHeaderLine("Cookie: " + *cookie);
    }
  }
  // Seconds become milliseconds: 2.5 gives 2500. Anything above a day is held to 86400000, which
  // also keeps the cast in range, and zero or less means 60 seconds.
  const long timeoutMs =
      request.timeoutInterval > 0 ? static_cast<long>(std::min(request.timeoutInterval, 86400.0) * 1000) : 60000L;
  const std::string address = request.url->absoluteString();
  transfer.setCommonOptions(address, timeoutMs, onHeader, onBody, onProgress, &t);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followsRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // sendSynchronousRequest() checked the scheme of the first address only; this holds every
  // redirect to the same two.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // HEAD needs NOBODY: sent as a mere method name, libcurl would wait for the body that
  // Content-Length announces and that never comes. A body in the request is not sent.
  if (request.httpMethod == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    transfer.setMethodAndBody(request.httpMethod, request.body);
  }

  const CURLcode code = transfer.perform();
  if (code != CURLE_OK) {
    // onBody writes straight into r.data, so a failed transfer may have left part of a body there;
    // an error result must not carry it.
    r.data.clear();
    r.error = curl_support::errorFor(code, t.tooLarge, address);
    return r;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.statusCode = static_cast<int>(status);
  // After redirects the response belongs to the last address. It must be set before the cookies
  // and isCacheable(), which both use response.url. The text belongs to the curl handle and is
  // copied by parse(); if it does not parse, the requested URL stays.
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) {
    if (auto u = Url::parse(effective)) response.url = *u;
  }
  if (auto ct = findHeader(response.headers, "Content-Type")) splitContentType(*ct, response);
  // Counts the bytes taken in, whatever Content-Length said.
  response.expectedContentLength = static_cast<int64_t>(r.data.size());
  if (request.httpShouldHandleCookies) {
    HttpCookieStorage::shared().setCookiesFromHeaders(response.headers, response.url, request.mainDocumentUrl);
  }
  // This also runs for ReloadIgnoringLocalCacheData, so a forced reload renews the entry for later
  // requests. The response is copied into the cache here, before it is moved into the result.
  if (isCacheable(request, response)) {
    cache->storeCachedResponse(CachedUrlResponse{response, r.data, now}, request);
  }
  r.response = std::move(response);
  return r;
}

// A few threads take asynchronous loads in order.
curl_support::TransferThreads& loaderThreads() {
  static curl_support::TransferThreads threads(4);
  return threads;
}

}  // namespace

std::string mimeTypeForPath(const std::string& path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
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

// Blocks until the load is done. connection serves only to cancel an HTTP transfer; a file load
// ignores it.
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
  // Both lambdas hold the connection, so the load goes on when the caller drops the returned
  // pointer; only a cancel stops it.
  loaderThreads().add([request = std::move(request), completion = std::move(completion), queue = std::move(queue),
                       connection]() mutable {
    UrlLoadResult result = sendSynchronousRequest(request, connection.get());
    if (connection->isCancelled()) return;
    queue->async([connection, completion = std::move(completion), result = std::move(result)]() mutable {
      // Asked a second time because a cancel may come while the item waits in the queue. A cancel
      // made on a serial queue before this item runs there therefore means that completion is not
      // called.
      if (!connection->isCancelled()) completion(std::move(result));
    });
  });
  return connection;
}

}  // namespace platform
