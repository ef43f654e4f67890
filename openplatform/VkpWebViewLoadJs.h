#pragma once
// Puts one value into the web local storage of the social-space static host, where the
// social-space pages later opened in the app find it: the host's root page is loaded in a hidden,
// zero-size web view and a short script stores the value under "<openId>_<appId>". Offered to the
// host app. Main thread only.
//
// The script runs once the static page has finished loading (its document is the one whose
// storage must get the value), and only in a page of the static host. Open id, app id and value
// go into the script as escaped string literals, so no value can change what the script does.

#include <memory>
#include <optional>
#include <string>

#include "platform/web/WebView.h"

namespace openplatform {

class VkpWebViewLoadJs {
 public:
  static std::shared_ptr<VkpWebViewLoadJs> getInstance();
  static void clear();

  // The static host ("host" or "host:port"), also the page's document domain. Default
  // "static.vornex.example"; nullopt restores it.
  static std::string staticHost();
  static void setStaticHost(std::optional<std::string> host);

  // Does nothing unless all three are given; a second call replaces the first hidden view.
  void loadJS(const std::optional<std::string>& appId, const std::optional<std::string>& openId,
              const std::optional<std::string>& key);

  // The script that stores `key` under "<openId>_<appId>" in a page of `host`.
  static std::string storageScript(const std::string& host, const std::string& openId, const std::string& appId,
                                   const std::string& key);
  // `text` as a double-quoted script string literal.
  static std::string scriptLiteral(const std::string& text);

  const std::optional<std::string>& key() const { return key_; }
  const std::optional<std::string>& openId() const { return openId_; }
  const std::optional<std::string>& appId() const { return appId_; }
  std::shared_ptr<platform::WebView> webView() const { return webView_; }

 private:
  void dropWebView();
  bool isStaticHost(const platform::Url& url) const;

  std::optional<std::string> key_, openId_, appId_;
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::WebViewDelegate> delegate_;
};

}  // namespace openplatform
