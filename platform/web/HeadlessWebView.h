#pragma once
// The headless web engine: loads file and HTTP addresses through the URL loader with the request's
// time-out, reports finished or failed as a web view would, and keeps the page's text instead of
// drawing it. Redirects are followed one by one, each target offered to the delegate first. It runs no script: every
// evaluated script is recorded, and a test (or the program's console) plays the page by issuing the page's calls to
// native and reading the results back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.h"
#include "platform/net/UrlLoader.h"
#include "platform/web/BridgeScript.h"
#include "platform/web/WebView.h"

namespace platform {

class HeadlessWebView : public WebView {
 public:
  using WebView::WebView;
  ~HeadlessWebView() override;

  void loadRequest(const UrlRequest& request) override;
  void loadHTMLString(const std::string& html, const std::optional<Url>& baseUrl) override;
  std::string stringByEvaluatingJavaScriptFromString(const std::string& script) override;
  void stopLoading() override;
  bool isLoading() const override { return loading_; }
  std::optional<Url> currentUrl() const override { return currentUrl_; }

  // The page shown: its text (the HTML as loaded) and every address a top-level load asked for.
  const std::string& content() const { return content_; }
  const std::vector<std::string>& requestedUrls() const { return requested_; }
  std::size_t finishedLoads() const { return finished_; }
  std::size_t failedLoads() const { return failed_; }

  // Playing the page: a call as the bridge script makes it (callback id, service, action, JSON
  // arguments), or a raw bridge message.
  void pageCall(const std::string& callbackId, const std::string& service, const std::string& action,
                Json::Array arguments = {});
  void pageMessage(const std::string& message);

  const std::vector<std::string>& evaluatedScripts() const { return scripts_; }
  std::vector<BridgeResult> results() const;     // plugin results sent to the page, in order
  std::vector<std::string> firedEvents() const;  // page events, in order
  void clearRecords() { scripts_.clear(); }

  // What the engine does, for a console: each slot is optional.
  struct Trace {
    std::function<void(const std::string& url)> loadStarted;
    std::function<void(const std::string& url)> loadFinished;
    std::function<void(const std::string& url, const UrlError& error)> loadFailed;
    std::function<void(const std::string& script)> scriptEvaluated;
  };
  void setTrace(Trace trace) { trace_ = std::move(trace); }

 private:
  void begin(const std::string& shownUrl);
  void finish(uint64_t generation, std::optional<Url> url, std::string content);
  void fail(uint64_t generation, const UrlError& error, const std::string& url);
  void redirect(uint64_t generation, const UrlRequest& request, const std::string& location, const std::string& from);

  static constexpr std::size_t kMaxRedirects = 20;
  std::size_t redirects_ = 0;

  bool loading_ = false;
  uint64_t generation_ = 0;
  std::shared_ptr<UrlConnection> connection_;
  std::optional<Url> currentUrl_;
  std::string content_;
  std::vector<std::string> requested_;
  std::vector<std::string> scripts_;
  std::size_t finished_ = 0, failed_ = 0;
  Trace trace_;
};

}  // namespace platform
