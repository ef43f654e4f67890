#pragma once
// What the two libcurl clients of platform/net (UrlLoader, HttpClient) share: one easy handle with
// the options both set, the request's header list, the reading of response-head lines, the mapping
// of libcurl failures to URL errors and the threads transfers run on. Internal to platform/net.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/UrlRequest.h"

namespace platform::curl_support {

// libcurl's global state, started once per process.
void initCurl();

// The User-Agent every request of the platform's HTTP client carries.
inline constexpr const char* kUserAgent = "kuile/1.0";

UrlError makeUrlError(int code, std::string description, std::optional<std::string> failingUrl);
// The URL error of a failed transfer; `tooLarge` when the body callback stopped it at the size cap.
UrlError errorFor(CURLcode code, bool tooLarge, const std::string& url);

// Whether a request header may be sent: a line break in it would smuggle a second header.
bool isSendableHeader(const std::string& name, const std::string& value);

// One line as libcurl hands it to the header callback: a status line starts a new head (after an
// interim 1xx answer or a redirect), a field line is added trimmed; any other line is left to the
// caller (the blank line ends a head).
void takeHeaderLine(std::string_view line, HttpHeaders& headers);
// The value of the first header named `name` (ASCII case ignored), or null; allocates nothing.
const std::string* headerValue(const HttpHeaders& headers, std::string_view name);

// One easy handle with its header list, released together. A transfer on it that ends while its
// host's name is still being looked up never waits for the lookup, whatever its options.
class EasyTransfer {
 public:
  EasyTransfer();
  ~EasyTransfer();
  EasyTransfer(const EasyTransfer&) = delete;
  EasyTransfer& operator=(const EasyTransfer&) = delete;

  // Null when libcurl could not make a handle; nothing else may be called then.
  CURL* handle() const { return curl_; }

  // A raw header line, such as "Expect:" to drop a default header.
  void addHeaderLine(const std::string& line);
  // "name: value", unless isSendableHeader refuses it; whether it was added.
  bool addHeader(const std::string& name, const std::string& value);

  // The options both clients set: the address, `timeoutMs` for the whole exchange and for the
  // connect, HTTP and HTTPS only, no signals, our user agent, and the three callbacks with `user`
  // as their data (progress reports on, so the progress callback can stop a transfer).
  void setCommonOptions(const std::string& url, long timeoutMs, curl_write_callback onHeader,
                        curl_write_callback onBody, curl_xferinfo_callback onProgress, void* user);
  // GET, or any other method with `body` as its content; `body` must outlive perform().
  void setMethodAndBody(const std::string& method, const std::vector<uint8_t>& body);

  // Hands the header list to the handle; last, since appending can move its head. perform() does it.
  void applyHeaders();
  CURLcode perform();
  // Puts every option back at its default and drops the header list, for a transfer of another
  // kind; the handle keeps its buffers and caches.
  void resetOptions();

 private:
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// Threads that take transfers in order, growing to `maxThreads` as jobs wait. At exit the jobs not
// started are dropped and the threads joined; a transfer in flight ends sooner when its progress
// callback checks stopping().
class TransferThreads {
 public:
  // libcurl's TLS library registers its clean-up at exit when it starts. Starting it before these
  // threads exist makes them stop (and release their TLS state) first.
  explicit TransferThreads(std::size_t maxThreads);
  ~TransferThreads();
  TransferThreads(const TransferThreads&) = delete;
  TransferThreads& operator=(const TransferThreads&) = delete;

  void add(std::function<void()> job);
  bool stopping() const { return stopping_; }

 private:
  void run();

  const std::size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace platform::curl_support
