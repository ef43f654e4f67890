#pragma once
// An error as the open-platform library passes it around: a domain, a code, a readable
// description and a details dictionary. URL-loading failures keep the URL-loading domain and its
// codes (platform::UrlError); server-declared errors use "vornexErrDomain".

#include <string>
#include <string_view>

#include "platform/json/Json.h"
#include "platform/net/UrlRequest.h"

namespace openplatform {

inline constexpr std::string_view kUrlLoadingErrorDomain = "URLLoadingErrorDomain";
inline constexpr std::string_view kVornexErrDomain = "vornexErrDomain";

struct RequestError {
  std::string domain;
  int code = 0;
  std::string localizedDescription;
  platform::Json userInfo = platform::Json::Object{};  // an object

  static RequestError fromUrlError(const platform::UrlError& error);
};

}  // namespace openplatform
