/*
 * Converts a failed URL load into the library's own error record, with the description kept both
 * as a field and inside the details object.
 */
#include "openplatform/net/RequestError.h"

namespace openplatform {

RequestError RequestError::fromUrlError(const platform::UrlError& error) {
  RequestError e;
  e.domain = std::string(kUrlLoadingErrorDomain);
  e.code = error.code;
  e.localizedDescription = error.localizedDescription;
  platform::Json::Object info;
  info.emplace("localizedDescription", error.localizedDescription);
  if (error.failingUrl) info.emplace("failingURL", *error.failingUrl);
  e.userInfo = std::move(info);
  return e;
}

}  // namespace openplatform
