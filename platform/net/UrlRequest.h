#pragma once
// What a URL load asks for and what it gets back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/Url.h"

namespace platform {

enum class UrlCachePolicy {
  UseProtocolCachePolicy,        // a stored response while it is fresh, else the network
  ReloadIgnoringLocalCacheData,  // always the network
  ReturnCacheDataElseLoad,       // any stored response, else the network
  ReturnCacheDataDontLoad,       // only a stored response; fails without one
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive look-up of the first header with this name.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

struct UrlRequest {
  std::optional<Url> url;  // a request may lack an address; loading it fails
  UrlCachePolicy cachePolicy = UrlCachePolicy::UseProtocolCachePolicy;
  double timeoutInterval = 60;  // seconds
  std::string httpMethod = "GET";
  HttpHeaders headers;
  std::vector<uint8_t> body;
  bool httpShouldHandleCookies = true;
  // False hands a redirect back as the answer (status 3xx with its Location) instead of following
  // it, so a web view can ask its delegate about each target.
  bool followsRedirects = true;
  std::optional<Url> mainDocumentUrl;  // for the cookie policy "only from the main document's domain"

  UrlRequest() = default;
  explicit UrlRequest(Url u, UrlCachePolicy policy = UrlCachePolicy::UseProtocolCachePolicy, double timeout = 60)
      : url(std::move(u)), cachePolicy(policy), timeoutInterval(timeout) {}
};

struct UrlResponse {
  explicit UrlResponse(Url u) : url(std::move(u)) {}

  Url url;
  int statusCode = 0;  // 0 for file loads
  HttpHeaders headers;
  std::string mimeType;  // "text/html", without parameters
  std::optional<std::string> textEncodingName;
  int64_t expectedContentLength = -1;
};

// Error codes follow the system's URL-loading domain, so callers can tell a time-out from a refusal.
struct UrlError {
  enum Code : int {
    Unknown = -1,
    Cancelled = -999,
    BadUrl = -1000,
    TimedOut = -1001,
    UnsupportedUrl = -1002,
    CannotFindHost = -1003,
    CannotConnectToHost = -1004,
    NetworkConnectionLost = -1005,
    ResourceUnavailable = -1008,
    NotConnectedToInternet = -1009,
    BadServerResponse = -1011,
    FileDoesNotExist = -1100,
    NoPermissionsToReadFile = -1102,
    DataLengthExceedsMaximum = -1103,
  };
  int code = Unknown;
  std::string localizedDescription;
  std::optional<std::string> failingUrl;
};

}  // namespace platform
