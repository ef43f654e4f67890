#pragma once
// The web view the container shows its pages in: load a request (with its cache policy and
// time-out) or an HTML text, evaluate script, and report load started, finished and failed to
// its delegate. Engines: the headless one (HeadlessWebView) by default; a desktop engine plugs in
// through setFactory. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/UrlRequest.h"
#include "platform/ui/View.h"

namespace platform {

class WebView;

enum class WebNavigationType { LinkClicked, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

// Optional callbacks; an empty slot is one the delegate does not have.
struct WebViewDelegate {
  std::function<bool(WebView&, const UrlRequest&, WebNavigationType)> shouldStartLoadWithRequest;
  std::function<void(WebView&)> webViewDidStartLoad;
  std::function<void(WebView&)> webViewDidFinishLoad;
  std::function<void(WebView&, const UrlError&)> didFailLoadWithError;
};

class WebView : public View {
 public:
  using View::View;

  // A top-level load. Loading again drops the load in flight without reporting it.
  virtual void loadRequest(const UrlRequest& request) = 0;
  virtual void loadHTMLString(const std::string& html, const std::optional<Url>& baseUrl) = 0;
  // Runs `script` in the page now and returns its result as text ("" when it has none).
  virtual std::string stringByEvaluatingJavaScriptFromString(const std::string& script) = 0;
  // Runs `script` and hands its result as text to `done` on the main thread (nullopt when it threw
  // or the page went): at once for an engine that evaluates in place, later for one that evaluates
  // asynchronously. `done` is dropped when the view goes first.
  using ScriptResult = std::function<void(std::optional<std::string> text)>;
  virtual void evaluateJavaScript(const std::string& script, ScriptResult done) {
    std::string result = stringByEvaluatingJavaScriptFromString(script);
    if (done) done(std::move(result));
  }
  virtual void stopLoading() = 0;
  virtual bool isLoading() const = 0;
  // The address of the page shown (or being loaded).
  virtual std::optional<Url> currentUrl() const = 0;

  // The page shown, by number: 0 before the first, one more each time a top-level load's new
  // document takes the page's place (a load that fails before that leaves the page as it was). The
  // container tells a page's calls from the next page's by it.
  uint64_t pageNumber() const { return pageNumber_; }

  // Held weakly: the controller that owns the delegate decides how long it lives.
  void setDelegate(std::weak_ptr<WebViewDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<WebViewDelegate> delegate() const { return delegate_.lock(); }

  // Where the page's calls to native go: the bridge script's message (a JSON array) as text.
  using BridgeHandler = std::function<void(const std::string& message)>;
  void setBridgeHandler(BridgeHandler handler) { bridgeHandler_ = std::move(handler); }

  // The engine the container makes its web view with; nullptr restores the headless engine.
  using Factory = std::function<std::shared_ptr<WebView>(Rect frame)>;
  static void setFactory(Factory factory);
  static std::shared_ptr<WebView> make(Rect frame);

 protected:
  const BridgeHandler& bridgeHandler() const { return bridgeHandler_; }
  // The engine's new document has taken the page's place.
  void pageReplaced() { ++pageNumber_; }

 private:
  std::weak_ptr<WebViewDelegate> delegate_;
  BridgeHandler bridgeHandler_;
  uint64_t pageNumber_ = 0;
};

}  // namespace platform
