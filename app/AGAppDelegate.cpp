/*
 * Sets up the process-wide cookie policy, URL cache and plugins while the delegate is constructed,
 * then does the rest at launch, when a shared_ptr already owns it and weak references to it can be
 * taken. Launch runs in order: analytics, sharing targets, the user-information observer, then the
 * window. After that the methods mostly pass events on: to the page as script, to the web
 * container's listeners as notifications, and to the sharing package or the push hooks as direct
 * calls. Hooks in AppHooks are tested before each call, so an unset one just leaves its step out.
 */
#include "app/AGAppDelegate.h"

#include <cstdio>

#include "app/AppHooks.h"
#include "app/AuthListCache.h"
#include "app/MainViewController.h"
#include "app/plugins/AppPlugins.h"
#include "platform/log/SystemLog.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/UrlCache.h"
#include "platform/share/SharePackage.h"
#include "platform/web/BridgeScript.h"

using namespace platform;

AGAppDelegate::AGAppDelegate() : AGAppDelegate(AppSettings::fromEnvironment()) {}

AGAppDelegate::AGAppDelegate(AppSettings settings) : settings_(std::move(settings)) {
  viewDelegate_ = std::make_shared<AGViewDelegate>();
  HttpCookieStorage::shared().setCookieAcceptPolicy(HttpCookieAcceptPolicy::Always);
  UrlCache::setShared(std::make_shared<UrlCache>(kUrlCacheMemoryCapacity, kUrlCacheDiskCapacity, kUrlCacheDiskPath));
  registerAppPlugins();
}

// The observer was added with this object's address as its key, so it is removed before that
// address becomes invalid.
AGAppDelegate::~AGAppDelegate() { SharePackage::shared().removeNotificationObservers(this); }

bool AGAppDelegate::didFinishLaunching(Application&, const LaunchOptions&) {
  AppHooks& hooks = AppHooks::shared();
  // Comes before the window is made: the hook set in AnalyticsHooks starts to listen for the first
  // page load, and would miss a page loaded earlier.
  if (hooks.startAnalytics) hooks.startAnalytics(settings_.analyticsAppKey);

  SharePackage& share = SharePackage::shared();
  share.registerApp(settings_.shareAppKey);
  initializePlat();
  // target() can give null, so the flag is set only on a target that is there, after
  // initializePlat has connected it.
  if (ShareTarget* space = share.target(ShareTypeSocialSpace)) space->allowWebAuthorize = true;
  // The package's observer list must not keep the delegate alive, so the handler holds a weak
  // reference. It is empty, and the handler does nothing, unless a shared_ptr owns the delegate.
  std::weak_ptr<AGAppDelegate> weak = weak_from_this();
  share.addNotificationObserver(kShareUserInfoUpdateNotification, this, [weak](const Notification& n) {
    if (auto self = weak.lock()) self->userInfoUpdateHandler(n);
  });

  window = std::make_shared<Window>(MainScreen::bounds());
  window->setAutoresizesSubviews(true);
  viewController = std::make_shared<MainViewController>();
  window->setRootViewController(viewController);
  window->makeKeyAndVisible();
  return true;
}

// Each target goes first to the sharing package and then, with the same settings, to the
// bindShareTarget hook if one is set.
void AGAppDelegate::initializePlat() {
  SharePackage& share = SharePackage::shared();
  auto connect = [&](int type, ShareTargetSettings s) {
    share.connectTarget(type, s);
    if (auto& bind = AppHooks::shared().bindShareTarget) bind(share, type, s);
  };
  connect(ShareTypeMessenger,
          {settings_.messengerAppId, std::nullopt, std::nullopt, {"JyApiInterface", "VornexOAuth"}});
  connect(ShareTypeSocialSpace,
          {settings_.messengerAppId, settings_.messengerAppKey, std::nullopt, {"JyApiInterface", "VornexOAuth"}});
  connect(ShareTypeChatTimeline, {settings_.chatAppId, settings_.chatAppSecret, std::nullopt, {"LmoApi"}});
  connect(ShareTypeChatConversation, {settings_.chatAppId, settings_.chatAppSecret, std::nullopt, {"LmoApi"}});
  connect(ShareTypeMicroblog,
          {settings_.microblogAppKey, settings_.microblogAppSecret, settings_.microblogRedirectUri, {"MicroblogApi"}});
}

void AGAppDelegate::reloadIndexPage() {
  // viewController is null until didFinishLaunching has made it; a reload asked for earlier does
  // nothing.
  if (viewController) viewController->viewDidLoad();
}

void AGAppDelegate::reloadErrorPage() {
  if (viewController) viewController->viewLoadErrorPage();
}

void AGAppDelegate::userInfoUpdateHandler(const Notification& notification) {
  // The pointer form of any_cast gives null for a payload of another type instead of throwing, so
  // such a notification is ignored.
  const auto* update = std::any_cast<ShareUserInfoUpdate>(&notification.userInfo);
  if (!update) return;
  AuthListCache::update(update->type, update->user);
}

// A missing URL is refused before anyone hears of it. Otherwise the page and the notification's
// observers get it first, and the result is the sharing package's answer alone, so false does not
// mean that the page was not told.
bool AGAppDelegate::openURL(Application&, const std::optional<Url>& url,
                            const std::optional<std::string>& sourceApplication, const std::any& annotation) {
  if (!url) return false;
  if (viewController && viewController->webView()) {
    // The URL comes from another app: it reaches the page as an escaped string, never as script.
    viewController->webView()->stringByEvaluatingJavaScriptFromString(handleOpenURLScript(url->absoluteString()));
  }
  NotificationCenter::defaultCenter().post(kWebContainerPluginHandleOpenURLNotification, nullptr, *url);
  return SharePackage::shared().handleOpenURL(*url, sourceApplication, annotation, weak_from_this());
}

// Unlike openURL, this hands the URL to the sharing package only; neither the page nor the
// notification's observers get it.
bool AGAppDelegate::handleOpenURL(Application&, const Url& url) {
  return SharePackage::shared().handleOpenURL(url, std::nullopt, {}, weak_from_this());
}

void AGAppDelegate::didReceiveLocalNotification(Application&, const LocalNotification& notification) {
  NotificationCenter::defaultCenter().post(kWebContainerLocalNotification, nullptr, notification);
}

std::string AGAppDelegate::deviceTokenText(const std::vector<uint8_t>& token) {
  std::string out;
  // Two hexadecimal digits and the terminating zero. The %02x keeps a leading zero, so the bytes
  // 10 and 255 give "0aff".
  char buf[3];
  for (const uint8_t b : token) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

void AGAppDelegate::didRegisterForRemoteNotifications(Application&, const std::vector<uint8_t>& deviceToken) {
  // The page's side gets the token as text, while the push hooks below get the raw bytes.
  const std::string text = deviceTokenText(deviceToken);
  NotificationCenter::defaultCenter().post(kWebContainerRemoteNotification, nullptr, text);

  AppHooks::Push& push = AppHooks::shared().push;
  const std::optional<std::string> kept = push.registerDevice ? push.registerDevice(deviceToken) : std::nullopt;
  if (push.setChannel) push.setChannel("appstore");
  if (push.setGameServer) push.setGameServer("掌上奎勒");
  const std::string keptText = kept.value_or("(null)");
  if (push.registerDeviceWithCallbacks) {
    // The success callback captures its own copy of keptText, as it may run after this method has
    // returned.
    push.registerDeviceWithCallbacks(
        deviceToken, [keptText] { systemLog("[YrkPush]register successBlock ,deviceToken: " + keptText); },
        [] { systemLog("[YrkPush]register errorBlock"); });
  }
  systemLog("deviceTokenStr is " + keptText);
}

void AGAppDelegate::didFailToRegisterForRemoteNotifications(Application&, const std::string& error) {
  NotificationCenter::defaultCenter().post(kWebContainerRemoteNotificationError, nullptr, error);
}

uint32_t AGAppDelegate::supportedInterfaceOrientations(Application&, const Window*) {
  return InterfaceOrientationMaskPortrait;
}

void AGAppDelegate::didReceiveMemoryWarning(Application&) { UrlCache::shared()->removeAllCachedResponses(); }
