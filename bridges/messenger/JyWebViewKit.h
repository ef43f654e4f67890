#pragma once
// The web share fallback: a link message the messenger cannot take goes to the open platform's web
// share page in the maker's browser (or the system browser), and the page's reply URL comes back
// as a result message of type 6.

#include <map>
#include <memory>
#include <string>

#include "bridges/messenger/JyApiObject.h"
#include "openplatform/net/RequestParams.h"
#include "platform/json/Json.h"

namespace jyapi {

class JyWebViewKit {
 public:
  static JyWebViewKit& instance();

  // The reply scheme is "vornex" + the datastore's app id; the reply's host is the authorisation
  // host. Both must match exactly (not merely appear somewhere in the URL).
  static bool canHanleOpenUrlFromSafari(const OptUrl& url);
  static std::shared_ptr<JyApiMessage> messageWithSafariUrl(const OptUrl& url);
  // The parsed JSON value, or nullopt (logged to the system log).
  static std::optional<platform::Json> JSONValue(const std::optional<std::string>& text);

  // 1 not a link object, 5 no title or URL, -1 no app id, else 0 after filling `param`.
  int setShareParam(const JyApiMessage& message, openplatform::Params& param);
  int openWebJyShare(const JyApiMessage& message);
  std::string shareToMorvi(const JyApiMessage& message, openplatform::Params& param);
  std::string shareToFriend(const JyApiMessage& message, openplatform::Params& param);
  static bool isNewJyBrowserInstall();
  static bool isOldJyBrowserInstall();
};

// The first `maxUnits` UTF-16 units of UTF-8 text, never splitting a character.
std::string cutUtf16(std::string_view text, size_t maxUnits);

}  // namespace jyapi
