/*
 * Runs a login by building an authorize address, showing it in the kit's web view or handing it to
 * a browser, and reading the token from the address that comes back. Inside the web view,
 * webViewKitShouldStartLoad catches that address and webViewKitDidFinished reports the outcome
 * after closing. A browser's answer enters through handleOpenURL, which matches it to a login
 * filed in loginDict_ and reports by itself. The app id must be set before opening, and
 * isUseSafari_ keeps the web view side quiet while a browser has the login.
 */
#include "openplatform/VkpLoginViewKit.h"

#include <charconv>

#include "openplatform/VornexOAuth.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "openplatform/net/UrlEscaping.h"
#include "openplatform/net/VkpApiTool.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/json/Json.h"
#include "platform/text/Ascii.h"
#include "platform/urls/AppUrls.h"

namespace openplatform {
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// Text that does not parse as an address counts as one that cannot be opened.
bool canOpen(const std::string& text) {
  auto u = platform::Url::parse(text);
  return u && platform::AppUrls::canOpenURL(*u);
}

bool openUrl(const std::string& text) {
  auto u = platform::Url::parse(text);
  return u && platform::AppUrls::openURL(*u);
}

// The whole text must be a number: "7200" passes, while "", "+5" and "7200s" give nullopt. Callers
// can thus tell a real 0 from an unreadable value.
std::optional<int64_t> integer(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string authorizePage() { return OpenPlatformSettings::current().mobileApiHost + "/oauth2.0/m_authorize"; }

}  // namespace

// Kits must be owned by a shared_ptr, because selfDelegate() and the queued closures call
// shared_from_this().
std::shared_ptr<VkpLoginViewKit> VkpLoginViewKit::create() {
  return std::shared_ptr<VkpLoginViewKit>(new VkpLoginViewKit());
}

std::shared_ptr<VkpLoginViewKit> VkpLoginViewKit::create(std::string appId, std::optional<std::string> redirectURI,
                                                         std::vector<std::string> permissions,
                                                         std::weak_ptr<VkpLoginViewDelegate> loginDelegate) {
  auto kit = create();
  kit->setAuthorData(std::move(appId), std::move(redirectURI), std::move(permissions));
  kit->loginDelegate_ = std::move(loginDelegate);
  return kit;
}

// Weak, so the kit can act as its own web view delegate without keeping itself alive.
std::weak_ptr<VkpWebViewKitDelegate> VkpLoginViewKit::selfDelegate() {
  return std::static_pointer_cast<VkpLoginViewKit>(shared_from_this());
}

void VkpLoginViewKit::setAuthorData(std::string appId, std::optional<std::string> redirectURI,
                                    std::vector<std::string> permissions) {
  appId_ = std::move(appId);
  redirectURI_ = std::move(redirectURI);
  permissions_ = std::move(permissions);
}

// Forgets the request data as well as the result, but keeps the app id and loginDict_, so an
// answer to a browser login already filed can still be matched.
void VkpLoginViewKit::clearData() {
  accessToken_.reset();
  openId_.reset();
  errorUrl_.reset();
  expirationDate_.reset();
  outerLoginDelegate_.reset();
  permissions_.clear();
  redirectURI_.reset();
}

// Drops only the last result. Otherwise webViewKitDidFinished could take an earlier token for the
// success of a new login.
void VkpLoginViewKit::cleanUp() {
  accessToken_.reset();
  openId_.reset();
  expirationDate_.reset();
}

void VkpLoginViewKit::normaliseRedirect() {
  if (!redirectURI_) redirectURI_ = "http://" + VornexOAuth::publicWebHost();
  if (auto p = redirectURI_->find("://"); p != std::string::npos) redirectURI_ = redirectURI_->substr(p + 3);
}

// Reads appId_ and redirectURI_ without a check; callers test the first and run
// normaliseRedirect() for the second beforehand.
Params VkpLoginViewKit::baseParams(bool browser, const std::optional<Params>& extra) const {
  Params p;
  p.set("response_type", "token");
  p.set("client_id", *appId_);
  p.set("redirect_uri", "auth://" + *redirectURI_);
  p.set("display", "mobile");
  p.set("state", "test");
  p.set("switch", "1");
  if (browser) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    p.set("browser", "1");
    p.set("b_time", std::to_string(static_cast<unsigned long long>(ms.count())));
  }
  if (!permissions_.empty()) p.set("scope", join(permissions_));
  p.merge(VkpApiTool::SDKInfo());
  if (extra) p.merge(*extra);
  return p;
}

// Values are escaped, keys are written as they stand, and entries that hold no text, such as
// pictures, are skipped. The separator depends on what has been written, not on position, so a
// skipped first entry leaves no stray "&".
std::string VkpLoginViewKit::generateUrlString(const std::string& base, const std::optional<Params>& params) {
  if (!params) return base;
  std::string out = base + "?";
  bool first = true;
  for (const auto& [k, v] : *params) {
    if (!v.text()) continue;
    out += (first ? "" : "&") + k + "=" + stringByEncodeUrl(*v.text()).value_or("");
    first = false;
  }
  return out;
}

bool VkpLoginViewKit::openWithExtraParams(const std::optional<Params>& extraParams) {
  isUseSafari_ = false;
  if (!appId_) {
    isBrowserError_ = false;
    return false;
  }
  normaliseRedirect();
  Params p = baseParams(false, extraParams);
  // The mark is good for one page: the "fall_to_wv" branch of webViewKitShouldStartLoad sets it,
  // and the next authorize address carries it and clears it.
  if (isBrowserError_) {
    p.set("browser_error", "1");
    isBrowserError_ = false;
  }
  loadURL(generateUrlString(authorizePage(), p), std::string(), selfDelegate());
  return true;
}

bool VkpLoginViewKit::isNewJyBrowserInstall() { return canOpen("dizarazeza://"); }
bool VkpLoginViewKit::isOldJyBrowserInstall() { return canOpen("didezuvaza://"); }

std::string VkpLoginViewKit::getOwnBaseUrl() const {
  return "vornex" + appId_.value_or("") + "://" + redirectURI_.value_or("");
}

bool VkpLoginViewKit::openWithSafariAndExtraParams(const std::optional<Params>& extraParams) {
  if (!appId_) return false;
  if (!redirectURI_) redirectURI_ = "http://" + VornexOAuth::publicWebHost();
  auto key = VkpApiTool::random16Str();
  if (!key || !serial_) return false;
  // Filed before any browser opens, so the answer finds its key whenever it arrives. The same
  // serial and key travel in the address; handleOpenURL needs the serial back to find this entry.
  loginDict_[*serial_] = BrowserLogin{*key, outerLoginDelegate_};
  normaliseRedirect();
  Params p = baseParams(true, std::nullopt);
  p.set("token_key", *key);
  p.set("serial", *serial_);
  if (extraParams) p.merge(*extraParams);
  // A browser can only return to the app through this scheme, so nothing is opened if the app has
  // not registered it.
  if (!VkpApiTool::isRegistSchemeInfoPlistFile("vornex" + *appId_)) return false;
  p.set("redirect_uri", getOwnBaseUrl());
  const auto url = VkpApiTool::GetURLWithParam(authorizePage(), p).value_or(authorizePage());
  isUseSafari_ = false;
  if (isNewJyBrowserInstall()) isUseSafari_ = openUrl("dizarazeza://url=" + url);
  if (isOldJyBrowserInstall() && VkpApiTool::systemVersion() >= 6.0f) isUseSafari_ = openUrl("didezuvaza://url=" + url);
  // The plain address is the last resort, used when no earlier attempt has set the flag.
  if (!isUseSafari_ && canOpen(url)) isUseSafari_ = openUrl(url);
  return isUseSafari_;
}

bool VkpLoginViewKit::canHandleOpenURL(const platform::Url& url) const {
  const std::string& text = url.absoluteString();
  const std::string callback = "vornex" + appId_.value_or("") + "://" + callbackHost();
  const std::string own = getOwnBaseUrl();
  auto startsWith = [&text](const std::string& p) {
    return text.size() >= p.size() && platform::lowercased(text.substr(0, p.size())) == platform::lowercased(p);
  };
  return appId_ && (startsWith(callback) || (redirectURI_ && startsWith(own)));
}

// Splits at "&" and keeps what lies between the first and second "=": "a=1&b=2=3&c" gives a=1 and
// b=2, and drops c. A repeated key keeps its last readable value, and a value that cannot be
// unescaped is left out. Only empty text gives nullopt; text without pairs gives an empty map.
std::optional<std::map<std::string, std::string>> VkpLoginViewKit::parseURLParams(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(i, amp - i);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      value = value.substr(0, value.find('='));
      if (auto v = percentUnescape(value)) out[std::string(piece.substr(0, eq))] = *v;
    }
    i = amp + 1;
  }
  return out;
}

// The name is pasted into a script as the function to call, so only dotted identifiers pass:
// "app.onLogin" and "$cb" do, while "1x", "a..b" and "f(1)" do not.
bool VkpLoginViewKit::isPlainIdentifierPath(std::string_view text) {
  if (text.empty()) return false;
  bool atStart = true;
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
    const bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (atStart) return false;
      atStart = true;
    } else if (letter || (digit && !atStart)) {
      atStart = false;
    } else {
      return false;
    }
  }
  // Still being at a start here means the text ended in a dot, as in "app.".
  return !atStart;
}

// The script runs first because closing takes its page away; the kit closes even when there is no
// web view to run it in.
void VkpLoginViewKit::doJsFun(const std::string& script) {
  if (auto c = webViewController(); c && c->webView()) c->webView()->stringByEvaluatingJavaScriptFromString(script);
  closeKit();
}

void VkpLoginViewKit::closeKit() { doClose(); }

bool VkpLoginViewKit::handleOpenURL(const platform::Url& url) {
  if (!canHandleOpenURL(url) || loginDict_.empty()) return false;
  // A non-empty fragment wins over the query; the two are not merged.
  const auto& source = url.fragment() && !url.fragment()->empty() ? url.fragment() : url.query();
  auto pairs = parseURLParams(source.value_or(""));
  if (!pairs) return false;
  auto get = [&pairs](const char* k) -> std::optional<std::string> {
    auto it = pairs->find(k);
    return it == pairs->end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // The answer must name a login of ours and its key before anything in it is used or run.
  const auto serial = get("serial");
  auto filed = serial ? loginDict_.find(*serial) : loginDict_.end();
  if (filed == loginDict_.end() || filed->second.tokenKey.empty()) return false;
  // Copied out because erasing destroys the entry. Erasing makes each filed login answerable once:
  // the same address delivered again finds no entry and returns false.
  const std::string key = filed->second.tokenKey;
  loginDict_.erase(filed);

  if (auto cb = get("cb"); cb && isPlainIdentifierPath(*cb)) {
    platform::Json::Object o;
    for (const auto& [k, v] : *pairs) o[k] = platform::Json(v);
    const std::string script = *cb + "(" + platform::Json(std::move(o)).dump() + ")";
    // The page's function receives all the answer's pairs as one JSON object. The closure holds
    // the kit weakly, so if the kit is gone by then, neither script nor close happens.
    std::weak_ptr<VkpWebViewKit> weak = shared_from_this();
    platform::DispatchQueue::main()->async([weak, script] {
      if (auto k = std::static_pointer_cast<VkpLoginViewKit>(weak.lock())) k->doJsFun(script);
    });
  } else {
    closeKit();
  }

  auto delegate = loginDelegate_.lock();
  if (auto token = get("access_token")) {
    accessToken_ = VkpApiTool::decodeAccessToken(*token, key);
    if (auto o = get("openid")) openId_ = *o;
    // An expiry left from an earlier login must not vouch for this token. "7200" sets two hours
    // from now; a missing or unreadable value leaves none, which leads to the failure branch
    // below.
    expirationDate_.reset();
    if (auto e = get("expires_in")) {
      if (auto secs = integer(*e); secs && *secs != 0) {
        expirationDate_ = std::chrono::system_clock::now() + std::chrono::seconds(*secs);
      } else if (secs) {
        expirationDate_ = VornexOAuth::distantFuture();  // a real 0: no end, as the app-to-app road reads it
      }
    }
    if (accessToken_ && !accessToken_->empty() && expirationDate_) {
      if (delegate) delegate->loginViewKitDidSucceedLogin(*this, serial);
    } else if (delegate) {
      // A token that cannot be used (no expiry, or not unscrambled) is a failure, not a wait.
      delegate->loginViewKitDidFail(*this, platform::UrlError{}, serial);
    }
    return true;
  }
  const auto error = get("error");
  if (error == "service_disabled_use_browser") {
    serial_ = serial;
    outerLoginDelegate_ = {};
    openWithSafari();
  } else if (delegate) {
    // No error, or "access_denied" without an error code, is reported with an empty error, the
    // same form webViewKitDidFinished uses for a user's cancel. An error code turns it into a real
    // failure.
    if (!get("error_code") && (!error || error == "access_denied")) {
      delegate->loginViewKitDidFail(*this, std::nullopt, serial);
    } else {
      delegate->loginViewKitDidFail(*this, platform::UrlError{}, serial);
    }
  }
  return true;
}

bool VkpLoginViewKit::openWithAppId(std::string appId, std::optional<std::string> redirectURI,
                                    std::vector<std::string> permissions,
                                    std::weak_ptr<VkpLoginViewDelegate> loginDelegate) {
  setAuthorData(std::move(appId), std::move(redirectURI), std::move(permissions));
  loginDelegate_ = std::move(loginDelegate);
  return open();
}

// The delegate passed in is not used: the kit must receive the navigation and finish calls itself.
// requestUrl_ is set before opening because webViewKitShouldStartLoad recognises the kit's own
// page by it.
void VkpLoginViewKit::openWithUrl(std::string url, std::optional<std::string> title,
                                  std::weak_ptr<VkpWebViewKitDelegate>) {
  cleanUp();
  requestUrl_ = std::move(url);
  webTitle_ = std::move(title);
  delegate_ = selfDelegate();
  VkpWebViewKit::open();
}

// A window already on screen is reused, with the kit as delegate whatever was passed; otherwise
// the address is stored and a window opened.
void VkpLoginViewKit::loadURL(std::string url, std::optional<std::string> title,
                              std::weak_ptr<VkpWebViewKitDelegate> delegate) {
  if (isShown() && webViewController()) {
    VkpWebViewKit::loadURL(std::move(url), std::move(title), selfDelegate());
    return;
  }
  requestUrl_ = std::move(url);
  webTitle_ = std::move(title);
  delegate_ = std::move(delegate);
  VkpWebViewKit::open();
}

void VkpLoginViewKit::webViewKitDidFinished(VkpWebViewKit&, const std::optional<platform::UrlError>& error) {
  // Holds the kit through the callbacks below, since a delegate may release its last other owner
  // and closeKit() still has to run.
  auto self = shared_from_this();
  auto delegate = loginDelegate_.lock();
  if (accessToken_ && !accessToken_->empty() && expirationDate_) {
    // A browser login was already reported by handleOpenURL, so the flag is only cleared here. In
    // the failure branch the same flag means that the browser's answer may still come, so nothing
    // is reported.
    if (isUseSafari_) {
      isUseSafari_ = false;
    } else if (delegate) {
      delegate->loginViewKitDidSucceedLogin(*this, serial_);
    }
  } else if (!isUseSafari_) {
    std::optional<platform::UrlError> reported = error;
    if (isUserCancel_) {
      isUserCancel_ = false;
      reported.reset();
    }
    if (delegate) delegate->loginViewKitDidFail(*this, reported, serial_);
  }
  closeKit();
}

void VkpLoginViewKit::webViewKitDidLoadWithNetworkError(VkpWebViewKit&, const platform::UrlError& error) {
  if (isUseSafari_) return;
  if (auto d = loginDelegate_.lock()) d->loginViewKitDidFail(*this, error, serial_);
}

bool VkpLoginViewKit::webViewKitShouldStartLoad(VkpWebViewKit&, const platform::UrlRequest& request,
                                                platform::WebNavigationType) {
  // loginCount_ grows with each load of the kit's own page and each fallback. At the limit one
  // navigation is refused and counting restarts, which breaks a page that keeps sending the view
  // back.
  if (loginCount_ >= kLoadLimit) {
    loginCount_ = 0;
    return false;
  }
  if (!request.url) return false;
  const std::string text = request.url->absoluteString();
  if (text.empty()) return false;
  if (text == requestUrl_) {
    ++loginCount_;
    return true;
  }
  const std::string mark = "auth://" + redirectURI_.value_or("");
  const std::string lower = platform::lowercased(text);
  if (lower.find(platform::lowercased(mark)) == std::string::npos) {
    const std::string callback = platform::lowercased("vornex" + appId_.value_or("") + "://" + callbackHost() + "/");
    if (lower.find(callback) != std::string::npos) {
      // The navigation is refused whether or not the answer is accepted, as this address is meant
      // for the app and not for the view.
      handleOpenURL(*request.url);
      loginCount_ = 0;
      return false;
    }
    if (lower == platform::lowercased("vornex" + appId_.value_or("") + "://cancel")) {
      isUseSafari_ = false;
      // Both flags are set before closing because webViewKitDidFinished reads them: with no usable
      // token, this one makes it report a cancel without an error.
      isUserCancel_ = true;
      loginCount_ = 0;
      closeKit();
      return false;
    }
    if (lower.find("auth://browser") == std::string::npos) return true;
    const auto pairs = dictionaryByParseUrlFromSeparator(text, "?");
    if (text.find("redir") != std::string::npos) {
      auto it = pairs.find("redir");
      errorUrl_ = it == pairs.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // The page asks for a browser. If none opens, "fall_to_wv=1" reloads the authorize page here
    // with "browser_error" set; failing that, the address from "redir" is shown.
    if (openWithSafariAndExtraParams(extraParams_)) {
      loginCount_ = 0;
      return true;
    }
    auto fall = pairs.find("fall_to_wv");
    if (fall != pairs.end() && fall->second == "1") {
      isBrowserError_ = true;
      // Counted as a load, so a page that keeps asking for a browser runs into the limit above.
      ++loginCount_;
      openWithExtraParams(extraParams_);
      return false;
    }
    if (!errorUrl_) return true;
    loadURL(*errorUrl_, std::string("错误"), selfDelegate());
    ++loginCount_;
    return false;
  }
  // A redirect without a token skips this block but still closes the kit.
  if (text.find("access_token") != std::string::npos) {
    auto pairs = dictionaryByParseUrlFromSeparator(text, "#");
    if (pairs.empty()) pairs = dictionaryByParseUrlFromSeparator(text, "?");
    // Removes each pair it reads, so passData_ ends up with only the pairs not handled here. The
    // three calls below whose results are dropped serve just to keep those keys out of it.
    auto take = [&pairs](const char* k) -> std::optional<std::string> {
      auto it = pairs.find(k);
      if (it == pairs.end()) return std::nullopt;
      std::string v = it->second;
      pairs.erase(it);
      return v;
    };
    accessToken_ = take("access_token");
    openId_ = take("openid");
    if (auto e = take("expires_in")) {
      if (auto secs = integer(*e)) {
        expirationDate_ =
            *secs == 0 ? VornexOAuth::distantFuture() : std::chrono::system_clock::now() + std::chrono::seconds(*secs);
      }
    }
    encryToken_ = take("encrytoken");
    take("page_type");
    take("auth_time");
    take("state");
    passData_ = std::move(pairs);
  }
  // Closing reports the outcome once the window is gone; the navigation runs after this answer.
  std::weak_ptr<VkpWebViewKit> weak = shared_from_this();
  platform::DispatchQueue::main()->async([weak] {
    if (auto k = weak.lock()) k->doClose();
  });
  loginCount_ = 0;
  return false;
}

}  // namespace openplatform
