#pragma once
// The view controller of the hybrid web container: it reads the configuration, makes the web view,
// starts the start page (or the error page when offline), retries failed loads and falls back to
// the error page, hands the page's calls to plugins through its command queue, fires the page
// events as the app's activity changes, replays an opened URL into the page at the next finished
// load, and empties the temporary folder when the app terminates. Apps subclass it.
//
// Set-up: the controller copies the process-wide setup (web folder, configuration file, optional
// start-page override) and reads the configuration when it is made. Main thread only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/ViewController.h"
#include "platform/web/WebCommandQueue.h"
#include "platform/web/WebContainerConfig.h"
#include "platform/web/WebView.h"

namespace platform {

struct WebContainerSetup {
  // A folder name under the app's resources, or an address prefix containing "://".
  std::string wwwFolderName = "www";
  // nullopt: "config.xml" in the web folder, else in the resource folder.
  std::optional<std::filesystem::path> configFile;
  // Replaces the configuration's start page when set.
  std::optional<std::string> startPageOverride;
};

// Names the container posts and observes. The URL, notification, token or error travels in the
// notification's userInfo (platform::Url, LocalNotification, std::string).
inline constexpr const char* kWebContainerPluginHandleOpenURLNotification =
    "WebContainerPluginHandleOpenURLNotification";
inline constexpr const char* kWebContainerLocalNotification = "WebContainerLocalNotification";
inline constexpr const char* kWebContainerRemoteNotification = "WebContainerRemoteNotification";
inline constexpr const char* kWebContainerRemoteNotificationError = "WebContainerRemoteNotificationError";
inline constexpr const char* kWebContainerPageDidLoadNotification = "WebContainerPageDidLoadNotification";

// True when the zero address (0.0.0.0) is reachable without a connection to set up first: the
// reachable flag set and the connection-required flag clear. Unreadable flags count as offline and
// log "Error. Could not recover network reachability flags". Sends nothing and waits for nothing.
bool isConnectedToNetwork();

class WebContainerViewController : public ViewController {
 public:
  static void setDefaultSetup(WebContainerSetup setup);
  static WebContainerSetup defaultSetup();

  WebContainerViewController();
  ~WebContainerViewController() override;

  // The error page's name or address; empty when the configuration names none.
  std::string errorPage;
  // Page loads that failed in a row.
  int32_t tryCount = 0;

  // Start-up: offline goes straight to the error page; online runs the base handler and starts the
  // configured start page.
  void viewDidLoad() override;
  // Starts the error page, with no connectivity test.
  virtual void viewLoadErrorPage();
  // True when the zero address is reachable without a connection to set up first. Unreadable flags
  // count as offline.
  virtual bool connectedToNetwork();

  // Load handlers the web view's delegate calls.
  virtual void webViewDidStartLoad(WebView& webView);
  virtual void webViewDidFinishLoad(WebView& webView);
  virtual void webView(WebView& webView, const UrlError& error);  // a failed top-level load

  const std::shared_ptr<WebView>& webView() const { return webView_; }
  const std::string& wwwFolderName() const { return wwwFolderName_; }
  const std::string& startPage() const { return startPage_; }
  const WebContainerConfig& config() const { return config_; }
  // Why the configuration could not be read, if it could not.
  const std::optional<std::string>& configError() const { return configError_; }
  const std::shared_ptr<WebCommandDelegate>& commandDelegate();
  const std::shared_ptr<WebCommandQueue>& commandQueue();

  // The plugin object of a configured service, made (and initialised) on first use; nullptr when
  // the service is not configured or its class is unknown.
  std::shared_ptr<WebPlugin> getCommandInstance(const std::string& service);
  const std::map<std::string, std::shared_ptr<WebPlugin>>& pluginObjects() const { return pluginObjects_; }
  // True when a plugin made so far still owes the page an answer (WebPlugin::awaitingAnswers).
  bool pluginsAwaitingAnswers() const;

  // The URL kept for replay at the next finished load.
  const std::optional<Url>& pendingOpenURL() const { return openURL_; }
  bool isUserAgentLocked() const { return userAgentLocked_; }

  // A page name resolved to an address in the container's way.
  struct PageAddress {
    std::optional<Url> url;
    std::optional<std::string> errorText;  // set when the page could not be found
    // The system's reason when the page's file could not be reached (not when it is missing).
    std::optional<std::string> unreadable;
  };
  PageAddress resolvePage(const std::string& page) const { return resolvePage(page, wwwFolderName_); }
  // The same for pages under `wwwFolderName` (a folder of the resources, or an address).
  static PageAddress resolvePage(const std::string& page, const std::string& wwwFolderName);

 private:
  void startWithPage(const std::string& page);
  void applyPreferences();
  void loadStartupPlugins();
  void observeNotifications();
  void firePageEvent(const char* event);
  void emptyTemporaryFolder();

  WebContainerConfig config_;
  std::optional<std::string> configError_;
  std::string wwwFolderName_;
  std::string startPage_ = "index.html";
  std::shared_ptr<WebView> webView_;
  std::shared_ptr<WebViewDelegate> webViewDelegate_;
  std::shared_ptr<WebCommandDelegate> commandDelegate_;
  std::shared_ptr<WebCommandQueue> commandQueue_;
  std::map<std::string, std::shared_ptr<WebPlugin>> pluginObjects_;  // by class name
  std::optional<Url> openURL_;
  bool userAgentLocked_ = false;
  bool loadingErrorPage_ = false;  // the page being loaded is the error page
  std::vector<NotificationCenter::Token> observers_;
};

}  // namespace platform
