#pragma once
// The web share fallback: a link message the messenger cannot take goes to the open platform's web
// share page in the maker's browser (or the system browser), and the page's reply URL comes back
// as a result message of type 6.

#include <map>
#include <memory>
#include <string>

#include "bridges/messenger/JyApiObject.h"
#include "openplatform/net/RequestParams.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/json/Json.h"
#include "platform/net/UrlRequest.h"
#include "platform/web/WebView.h"

namespace jyapi {

// The open platform's web window, as far as this kit drives it. That window lives in the library
// above the bridges, so the kit names only the two calls it makes; an owner that wants the web-view
// road puts an adapter in the kit's slot and forwards the window's delegate calls to the kit.
// Nothing in the app does: the road stays dormant and shares go through the browser.
class JyWebViewWindow {
 public:
  virtual ~JyWebViewWindow() = default;
  virtual bool open() = 0;
  virtual void doClose() = 0;
};

class JyWebViewKit {
 public:
  static JyWebViewKit& instance();
  // Empties the web window and timer slots.
  static void resetForTesting();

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

  // ---- the web-view road (dormant) ----
  std::shared_ptr<JyWebViewWindow> webViewKit;
  std::shared_ptr<platform::TimerSource> timer;
  // Stops and drops the timer, then has the held window open on the main queue and waits for it.
  void openWebKit();
  // The window's delegate calls. Every load may start; a share reply (this app's reply or callback
  // scheme with the authorisation host, "action" "shareToJy") logs a completed reply's "response"
  // and has the window closed on the main queue (waiting for it).
  void webViewKitDidFinished(const std::optional<platform::UrlError>&) {}
  void webViewKitDidLoadWithContentError(const platform::UrlError&) {}
  void webViewKitDidLoadWithNetworkError(const platform::UrlError&) {}
  bool webViewKitShouldStartLoad(const platform::UrlRequest& request, platform::WebNavigationType type);
};

// The first `maxUnits` UTF-16 units of UTF-8 text, never splitting a character.
std::string cutUtf16(std::string_view text, size_t maxUnits);

}  // namespace jyapi
