#pragma once
// The app delegate: installs the URL cache and cookie policy, starts the analytics client,
// registers the app and its five share targets with the sharing package, makes the window with the
// main web-view controller, and routes what the system delivers (opened URLs, a push token, local
// notifications, memory warnings, the sharing package's user information).

#include <memory>

#include "app/AGViewDelegate.h"
#include "app/AppSettings.h"
#include "platform/app/Application.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Window.h"
#include "platform/web/WebContainerViewController.h"

class AGAppDelegate : public platform::ApplicationDelegate, public std::enable_shared_from_this<AGAppDelegate> {
 public:
  AGAppDelegate();
  explicit AGAppDelegate(AppSettings settings);
  ~AGAppDelegate() override;

  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::WebContainerViewController> viewController;
  const std::shared_ptr<AGViewDelegate>& viewDelegate() const { return viewDelegate_; }
  const AppSettings& settings() const { return settings_; }

  bool didFinishLaunching(platform::Application& app, const platform::LaunchOptions& options) override;
  void initializePlat();
  void reloadIndexPage();
  void reloadErrorPage();
  void userInfoUpdateHandler(const platform::Notification& notification);

  bool openURL(platform::Application& app, const std::optional<platform::Url>& url,
               const std::optional<std::string>& sourceApplication, const std::any& annotation) override;
  bool handleOpenURL(platform::Application& app, const platform::Url& url) override;
  void didReceiveLocalNotification(platform::Application& app,
                                   const platform::LocalNotification& notification) override;
  void didRegisterForRemoteNotifications(platform::Application& app, const std::vector<uint8_t>& deviceToken) override;
  void didFailToRegisterForRemoteNotifications(platform::Application& app, const std::string& error) override;
  uint32_t supportedInterfaceOrientations(platform::Application& app, const platform::Window* window) override;
  void didReceiveMemoryWarning(platform::Application& app) override;

  // The token's standard text form without "<", ">" and blanks: lowercase hexadecimal.
  static std::string deviceTokenText(const std::vector<uint8_t>& token);

  // URL cache of the app, as the initialiser installs it.
  static constexpr std::size_t kUrlCacheMemoryCapacity = 8388608;
  static constexpr std::size_t kUrlCacheDiskCapacity = 33554432;
  static constexpr const char* kUrlCacheDiskPath = "nsurlcache";

 private:
  AppSettings settings_;
  std::shared_ptr<AGViewDelegate> viewDelegate_;
};
