/*
 * Stores one value in the static host's web local storage by loading that host's root page in a
 * zero-size web view and evaluating a script in it. loadJS keeps the three values, replaces the
 * previous view and starts the load; the finish callback checks the page's host, then runs the
 * text built by storageScript. The view and its delegate are members, so they outlive the call
 * until dropWebView releases them.
 */
#include "openplatform/VkpWebViewLoadJs.h"

#include <cstdio>

#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace openplatform {
namespace {

std::shared_ptr<VkpWebViewLoadJs>& instanceSlot() {
  static std::shared_ptr<VkpWebViewLoadJs> s;  // main thread only
  return s;
}

std::optional<std::string>& hostSlot() {
  static std::optional<std::string> h;
  return h;
}

}  // namespace

std::shared_ptr<VkpWebViewLoadJs> VkpWebViewLoadJs::getInstance() {
  if (!instanceSlot()) instanceSlot() = std::make_shared<VkpWebViewLoadJs>();
  return instanceSlot();
}

// Other holders of the shared pointer may keep the object alive, so the view is dropped explicitly
// and not left to the destructor.
void VkpWebViewLoadJs::clear() {
  if (instanceSlot()) instanceSlot()->dropWebView();
  instanceSlot().reset();
}

std::string VkpWebViewLoadJs::staticHost() { return hostSlot().value_or("static.vornex.example"); }
void VkpWebViewLoadJs::setStaticHost(std::optional<std::string> host) { hostSlot() = std::move(host); }

std::string VkpWebViewLoadJs::scriptLiteral(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Compared as unsigned, since bytes of 0x80 and above can be negative in a plain char and
    // would then match neither 0xE2 nor the control range correctly.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 end a line in script source.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;  // never closes a script element
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string VkpWebViewLoadJs::storageScript(const std::string& host, const std::string& openId,
                                            const std::string& appId, const std::string& key) {
  // The document domain is the host without a port.
  const std::string domain = host.substr(0, host.find(':'));
  // The stored text is percent-encoded: key "a b" is saved as "a%20b", so a reader has to decode
  // it. The catch swallows script errors, such as storage being full, and nothing is reported back
  // to the caller.
  return "try{if(window.localStorage){document.domain=" + scriptLiteral(domain) + ";window.localStorage.setItem(" +
         scriptLiteral(openId) + "+\"_\"+" + scriptLiteral(appId) + ",encodeURIComponent(" + scriptLiteral(key) +
         "));}}catch(e){}";
}

bool VkpWebViewLoadJs::isStaticHost(const platform::Url& url) const {
  const std::string host = staticHost();
  const auto colon = host.find(':');
  if (url.host() != host.substr(0, colon)) return false;
  // A host set without a port matches a page with no explicit port or port 80; "h:8080" matches
  // only a page whose port is 8080.
  if (colon == std::string::npos) return !url.port() || *url.port() == 80;
  return url.port() && std::to_string(*url.port()) == host.substr(colon + 1);
}

void VkpWebViewLoadJs::dropWebView() {
  if (!webView_) return;
  // Detached before stopLoading, so that stopping the old load cannot reach the callbacks, which
  // hold a raw this pointer.
  webView_->setDelegate({});
  webView_->stopLoading();
  webView_->removeFromSuperview();
  webView_.reset();
  delegate_.reset();
}

void VkpWebViewLoadJs::loadJS(const std::optional<std::string>& appId, const std::optional<std::string>& openId,
                              const std::optional<std::string>& key) {
  // A call with a missing value returns before touching anything, so an earlier load and its
  // values carry on.
  if (!appId || !openId || !key) return;
  appId_ = appId;
  openId_ = openId;
  key_ = key;
  dropWebView();
  webView_ = platform::WebView::make(platform::Rect{});
  delegate_ = std::make_shared<platform::WebViewDelegate>();
  delegate_->shouldStartLoadWithRequest = [](platform::WebView&, const platform::UrlRequest&,
                                             platform::WebNavigationType) { return true; };
  auto done = [this](platform::WebView& view, bool finished) {
    auto u = view.currentUrl();
    // The address is read after loading, so a redirect to another host stores nothing.
    if (finished && u && isStaticHost(*u) && openId_ && appId_ && key_)
      view.stringByEvaluatingJavaScriptFromString(storageScript(staticHost(), *openId_, *appId_, *key_));
    // The view's work is done: it leaves the screen (it stays held until the next call or clear()).
    view.setDelegate({});
    view.removeFromSuperview();
  };
  delegate_->webViewDidFinishLoad = [done](platform::WebView& v) { done(v, true); };
  delegate_->didFailLoadWithError = [done](platform::WebView& v, const platform::UrlError&) { done(v, false); };
  webView_->setDelegate(delegate_);
  // With no key window or root controller the view stays unattached, but the load is still
  // started.
  if (auto window = platform::Window::keyWindow()) {
    if (auto root = window->rootViewController()) root->view()->addSubview(webView_);
  }
  platform::UrlRequest request;
  request.url = platform::Url::parse("http://" + staticHost() + "/");
  webView_->loadRequest(request);
}

}  // namespace openplatform
