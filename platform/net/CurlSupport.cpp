#include "platform/net/CurlSupport.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/text/Ascii.h"

namespace platform::curl_support {

#if LIBCURL_VERSION_NUM < 0x075700
#error "libcurl 7.87 or later is needed (CURLOPT_QUICK_EXIT)"
#endif

namespace {
// OpenSSL tears its state down in an exit handler of its own, while a process-wide queue's transfer
// (a log upload) may still be starting or running: asked before main, before anything else starts
// OpenSSL, its state lives as long as the process instead, like the queues that use it.
[[maybe_unused]] const bool gOpenSslOutlivesExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// A transfer that ends (cancelled, timed out, or its handle cleaned up) while its host's name is
// still being looked up leaves the lookup's thread to finish alone instead of waiting for it: the
// system's resolver cannot be interrupted, and a lookup whose first query goes unanswered takes
// seconds. That thread owns what it uses and frees it when its answer comes.
void leaveLookupsBehind(CURL* curl) {
  if (curl) curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
}
}  // namespace

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

UrlError makeUrlError(int code, std::string description, std::optional<std::string> failingUrl) {
  UrlError e;
  e.code = code;
  e.localizedDescription = std::move(description);
  e.failingUrl = std::move(failingUrl);
  return e;
}

UrlError errorFor(CURLcode code, bool tooLarge, const std::string& url) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return makeUrlError(UrlError::TimedOut, "The request timed out.", url);
    case CURLE_COULDNT_CONNECT:
      return makeUrlError(UrlError::CannotConnectToHost, "Could not connect to the server.", url);
    case CURLE_COULDNT_RESOLVE_HOST:
      return makeUrlError(UrlError::CannotFindHost, "A server with the specified hostname could not be found.", url);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return makeUrlError(UrlError::NetworkConnectionLost, "The network connection was lost.", url);
    case CURLE_ABORTED_BY_CALLBACK: return makeUrlError(UrlError::Cancelled, "cancelled", url);
    case CURLE_UNSUPPORTED_PROTOCOL: return makeUrlError(UrlError::UnsupportedUrl, "unsupported URL", url);
    case CURLE_URL_MALFORMAT: return makeUrlError(UrlError::BadUrl, "bad URL", url);
    case CURLE_WRITE_ERROR:
      if (tooLarge) return makeUrlError(UrlError::DataLengthExceedsMaximum, "resource exceeds maximum size", url);
      [[fallthrough]];
    default: return makeUrlError(UrlError::Unknown, curl_easy_strerror(code), url);
  }
}

bool isSendableHeader(const std::string& name, const std::string& value) {
  return name.find_first_of("\r\n:") == std::string::npos && value.find_first_of("\r\n") == std::string::npos;
}

void takeHeaderLine(std::string_view line, HttpHeaders& headers) {
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();
    return;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
}

const std::string* headerValue(const HttpHeaders& headers, std::string_view name) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return &v;
    }
  }
  return nullptr;
}

EasyTransfer::EasyTransfer() {
  initCurl();
  curl_ = curl_easy_init();
  leaveLookupsBehind(curl_);
}

void EasyTransfer::resetOptions() {
  curl_easy_reset(curl_);  // the handle no longer points at the list
  leaveLookupsBehind(curl_);
  curl_slist_free_all(headers_);
  headers_ = nullptr;
}

EasyTransfer::~EasyTransfer() {
  curl_slist_free_all(headers_);
  if (curl_) curl_easy_cleanup(curl_);
}

void EasyTransfer::addHeaderLine(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }

bool EasyTransfer::addHeader(const std::string& name, const std::string& value) {
  if (!isSendableHeader(name, value)) return false;
  addHeaderLine(name + ": " + value);
  return true;
}

void EasyTransfer::setCommonOptions(const std::string& url, long timeoutMs, curl_write_callback onHeader,
                                    curl_write_callback onBody, curl_xferinfo_callback onProgress, void* user) {
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, user);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, user);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, user);
}

void EasyTransfer::setMethodAndBody(const std::string& method, const std::vector<uint8_t>& body) {
  if (method == "GET") {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (method != "POST") curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Never a null pointer: libcurl would then read the body from standard input.
  static const char kEmpty[] = "";
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data()));
}

void EasyTransfer::applyHeaders() { curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_); }

CURLcode EasyTransfer::perform() {
  applyHeaders();
  return curl_easy_perform(curl_);
}

TransferThreads::TransferThreads(std::size_t maxThreads) : maxThreads_(maxThreads) { initCurl(); }

TransferThreads::~TransferThreads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TransferThreads::add(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < maxThreads_) threads_.emplace_back([this] { run(); });
  }
  cv_.notify_one();
}

void TransferThreads::run() {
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

}  // namespace platform::curl_support
