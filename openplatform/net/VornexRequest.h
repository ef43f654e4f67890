#pragma once
// One HTTP exchange of the open-platform library: a URL, a method and a parameter dictionary
// become a GET query, a URL-encoded POST body or a multipart POST body; the exchange runs through
// the platform's HTTP client with events on the main queue; the reply bytes are collected and read
// (ReplyText) for the delegate. The reply's HTTP status is not looked at: a JSON error page is a
// reply like any other.
//
// Used on the main queue, where its events arrive.
//
// Lifetime: the request keeps itself alive only through its owner. A request nobody holds still
// sends what it was asked to (fire and forget), but reports nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "openplatform/net/RequestError.h"
#include "openplatform/net/RequestParams.h"
#include "platform/json/Json.h"
#include "platform/net/HttpClient.h"

namespace openplatform {

class VornexRequest;

// Every method optional: an empty slot is one the delegate does not answer.
struct VornexRequestDelegate {
  std::function<void(VornexRequest&)> requestLoading;
  std::function<void(VornexRequest&, const platform::UrlResponse&)> didReceiveResponse;
  std::function<void(VornexRequest&, const RequestError&)> didFailWithError;
  // The parsed object (absent for text that is not JSON) and the reply bytes.
  std::function<void(VornexRequest&, const std::optional<platform::Json>&, const Bytes&)> didLoad;
  std::function<void(VornexRequest&, const Bytes&)> didLoadRawResponse;
  std::function<void(VornexRequest&, int32_t, int32_t, int32_t)> didSendBodyData;
  std::function<void(VornexRequest&, int64_t, int64_t, int64_t)> didWriteData;
};

inline constexpr std::string_view kVornexMultipartBoundary = "od2ER5ioefd682HE14eh2n82n9M7rEu2nH85XQY1";

// A multipart body and the boundary it uses.
struct MultipartBody {
  std::string boundary;
  Bytes body;
};

class VornexRequest : public std::enable_shared_from_this<VornexRequest> {
 public:
  // Replies past this size fail the exchange instead of filling memory.
  static constexpr std::size_t kMaxReplyBytes = 16u * 1024 * 1024;

  // Holds the delegate (not owned), URL, method and a copy of the parameters; sends nothing.
  static std::shared_ptr<VornexRequest> getRequestWithParams(const std::optional<Params>& params,
                                                             std::string httpMethod,
                                                             std::weak_ptr<VornexRequestDelegate> delegate,
                                                             std::string requestURL);

  // URL, "?" (or "&" when the URL has a query) and the escaped pairs; pictures and bytes are
  // left out; the separator is written even when no pair follows.
  static std::string serializeURL(std::string_view url, const Params& params, std::string_view httpMethod = "GET");
  // key=value pairs joined by "&", values escaped; non-text values left out.
  static std::string formBody(const Params& params);
  // Text parts first, then bytes and pictures (pictures as JPEG of quality 0.4) with the
  // "filename" text as their file name (default "picture"). Nullopt, with a reason, when a key or
  // the file name holds a quote or a line break: they would break the part headers. The fixed
  // boundary is used unless the data holds it; then a random one that the data does not hold.
  static std::optional<MultipartBody> multipartBody(const Params& params, std::string* whyNot = nullptr);

  // Builds the HTTP request and starts it; the delegate hears requestLoading first.
  void connect();
  // Starts exactly this request (the caller built it).
  void connectWithRequest(platform::HttpClientRequest request);
  // When an exchange runs: stops it and clears the delegate, so no callback follows.
  void cancel();
  bool loading() const { return connection_ != nullptr; }

  void setDelegate(std::weak_ptr<VornexRequestDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::string& url() const { return url_; }
  const std::string& httpMethod() const { return httpMethod_; }
  Params& params() { return params_; }
  platform::HttpHeaders& httpHeaders() { return httpHeaders_; }
  // The request connect() would send (for tests and for callers that adjust it).
  platform::HttpClientRequest buildRequest(std::string* whyNot = nullptr) const;

 private:
  VornexRequest() = default;
  void start(platform::HttpClientRequest request);
  void onResponse(const platform::UrlResponse& head);
  void onData(std::vector<uint8_t> data);
  void onFinished();
  void onFailed(const RequestError& error);
  void handleResponseData(const Bytes& data);
  std::shared_ptr<VornexRequestDelegate> delegate() const { return delegate_.lock(); }

  std::weak_ptr<VornexRequestDelegate> delegate_;
  std::string url_;
  std::string httpMethod_;
  Params params_;
  std::shared_ptr<platform::HttpConnection> connection_;
  uint64_t exchange_ = 0;  // numbers the exchanges; events of any but the current one are dropped
  Bytes responseText_;
  platform::HttpHeaders httpHeaders_;
};

}  // namespace openplatform
