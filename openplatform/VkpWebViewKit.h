#pragma once
// The library's web window: a page shown in a window of its own that slides in while the app's key
// window slides out, inside the web navigation controller with a "关闭" button, bar buttons bound
// to scripts, and a script bridge: a page navigates to "VkpWebViewKit://<method>/<arg1>/<arg2>"
// (the method's colons written as "-") to call one of a fixed list of six kit methods. Load errors
// are classified for the kit's delegate. Main thread only; kits are held by shared_ptr.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/UrlRequest.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/web/WebView.h"

namespace openplatform {

class VkpWebViewController;
class VkpWebViewKit;

// Interrupted frame load of the web engine's own domain; ignored.
inline constexpr int kWebKitErrorFrameLoadInterrupted = 102;

class VkpWebViewControllerDelegate {
 public:
  virtual ~VkpWebViewControllerDelegate() = default;
  virtual void webViewControllerDidClose(VkpWebViewController&, const std::optional<platform::UrlError>&) {}
  virtual void webViewControllerDidFailLoad(VkpWebViewController&, const platform::UrlError&) {}
  virtual bool webViewControllerShouldStartLoad(VkpWebViewController&, const platform::UrlRequest&,
                                                platform::WebNavigationType) {
    return true;
  }
};

// Every method is optional: the defaults are what a delegate without it gets.
class VkpWebViewKitDelegate {
 public:
  virtual ~VkpWebViewKitDelegate() = default;
  virtual void webViewKitDidFinished(VkpWebViewKit&, const std::optional<platform::UrlError>&) {}
  virtual void webViewKitDidLoadWithContentError(VkpWebViewKit&, const platform::UrlError&) {}
  virtual void webViewKitDidLoadWithNetworkError(VkpWebViewKit&, const platform::UrlError&) {}
  virtual bool webViewKitShouldStartLoad(VkpWebViewKit&, const platform::UrlRequest&, platform::WebNavigationType) {
    return true;
  }
  virtual bool webViewKitShouldAutorotate(VkpWebViewKit&, platform::InterfaceOrientation) { return true; }
};

class VkpWebViewController : public platform::ViewController {
 public:
  VkpWebViewController(std::string url, std::optional<std::string> title,
                       std::weak_ptr<VkpWebViewControllerDelegate> delegate);
  ~VkpWebViewController() override;

  void viewDidLoad() override;
  void loadURL();
  void stopLoad();
  void doClose();
  void viewDidDisappear(bool animated);
  bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) override;

  void setRequestURL(std::string url) { requestURLStr_ = std::move(url); }
  const std::string& requestURL() const { return requestURLStr_; }
  const std::optional<std::string>& webTitle() const { return webTitle_; }
  void setWebTitle(std::optional<std::string> title) { webTitle_ = std::move(title); }
  void setDelegate(std::weak_ptr<VkpWebViewControllerDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<platform::WebView> webView() const { return webview_; }
  bool finished() const { return finished_; }
  const std::optional<platform::UrlError>& lastError() const { return error_; }
  bool isIndicatorAnimating() const { return indicatorAnimating_; }

  // The library's dialog page: host "localhost", last path component "local.html".
  static bool isLocalDialogPage(const std::string& url);
  // The origin the dialog page runs under (HTTPS, so the parameters in its query stay private).
  static std::string dialogPageBaseHost();

 private:
  void tellClosed();
  unsigned nloadCount_ = 0;
  bool finished_ = false;
  std::shared_ptr<platform::WebView> webview_;
  bool indicatorAnimating_ = false;
  std::optional<std::string> webTitle_;
  std::string requestURLStr_;
  std::optional<platform::UrlError> error_;
  std::weak_ptr<VkpWebViewControllerDelegate> delegate_;
  std::shared_ptr<platform::WebViewDelegate> webDelegate_;
};

// A bar button made by the kit: a system item or a titled one, with the script it runs.
struct VkpBarButton : platform::BarButtonItem {
  enum class Kind { Cancel, Done, Bordered } kind = Kind::Bordered;
  std::optional<std::string> bindingJS;  // "KBindingJS"
  std::function<void()> action;
};

class VkpWebViewKit : public VkpWebViewControllerDelegate, public std::enable_shared_from_this<VkpWebViewKit> {
 public:
  static constexpr const char* kBridgeScheme = "VkpWebViewKit";
  static constexpr double kMoveInSeconds = 0.2, kMoveOutSeconds = 0.3;

  static std::shared_ptr<VkpWebViewKit> create(std::string url, std::optional<std::string> title,
                                               std::weak_ptr<VkpWebViewKitDelegate> delegate);
  ~VkpWebViewKit() override;

  virtual bool open();
  virtual void openWithUrl(std::string url, std::optional<std::string> title,
                           std::weak_ptr<VkpWebViewKitDelegate> delegate);
  virtual void loadURL(std::string url, std::optional<std::string> title,
                       std::weak_ptr<VkpWebViewKitDelegate> delegate);
  std::shared_ptr<VkpWebViewController> getViewController(std::string url, std::optional<std::string> title,
                                                          std::weak_ptr<VkpWebViewKitDelegate> delegate);
  void doClose();
  void doCloseWithNotAnimation();
  void closeWindow();

  // Page methods (also reachable through the script bridge).
  void setNavigationTitle(const std::optional<std::string>& title);
  void setLeftNavigationBarButton(const std::optional<std::string>& title, const std::optional<std::string>& js);
  void setRightNavigationBarButton(const std::optional<std::string>& title, const std::optional<std::string>& js);
  void setNavigationBarHidden(const std::optional<std::string>& hidden, const std::optional<std::string>& animated);
  std::shared_ptr<VkpBarButton> createNavigationBarButton(const std::optional<std::string>& title,
                                                          const std::optional<std::string>& js);
  void onClickClose();
  void onClickBarButton(const VkpBarButton& button);

  // Runs a bridge URL ("VkpWebViewKit://..."): true when it named a page method (which then ran).
  bool runBridgeCall(const std::string& url);

  bool isShown() const { return window_ != nullptr; }
  bool isClosing() const { return isClosing_; }
  std::shared_ptr<platform::Window> window() const { return window_; }
  std::shared_ptr<VkpWebViewController> webViewController() const { return webViewController_; }
  std::shared_ptr<platform::NavigationController> navigationController() const { return navigation_; }
  const std::string& requestUrl() const { return requestUrl_; }
  const std::optional<std::string>& webTitle() const { return webTitle_; }
  std::shared_ptr<VkpWebViewKitDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VkpWebViewKitDelegate> d) { delegate_ = std::move(d); }

  // VkpWebViewControllerDelegate
  void webViewControllerDidClose(VkpWebViewController&, const std::optional<platform::UrlError>& error) override;
  void webViewControllerDidFailLoad(VkpWebViewController&, const platform::UrlError& error) override;
  bool webViewControllerShouldStartLoad(VkpWebViewController&, const platform::UrlRequest& request,
                                        platform::WebNavigationType type) override;

 protected:
  VkpWebViewKit() = default;
  std::string requestUrl_;
  std::optional<std::string> webTitle_;
  std::weak_ptr<VkpWebViewKitDelegate> delegate_;

 private:
  void moveOtherWindowOutOfFrame();
  void moveOtherWindowIntoFrame(bool animated);
  std::shared_ptr<VkpWebViewController> makeController();

  std::shared_ptr<VkpWebViewController> webViewController_;
  std::shared_ptr<platform::NavigationController> navigation_;
  bool isClosing_ = false;
  std::shared_ptr<platform::Window> window_;
  std::vector<std::shared_ptr<platform::Window>> windowsArray_;
  std::shared_ptr<platform::Window> keywindow_;
  std::shared_ptr<platform::Window> movedWindow_;  // the app window slid out for the kit
};

}  // namespace openplatform
