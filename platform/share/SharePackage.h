#pragma once
// The sharing package, the part the app shell calls: registration with the app key, share targets
// connected by type number with their settings, the user-information notification sent after a
// target authorised a user (with the package's own subscription call), and the hand-off of URLs the
// app is opened with, answering whether a target took one. The share sheet and direct shares come
// with the share plugin. Main thread only.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/Url.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Geometry.h"

namespace platform {

class ViewController;

// Target type numbers.
enum ShareType : int {
  ShareTypeMicroblog = 1,
  ShareTypeVornexMicroblog = 2,
  ShareTypeSocialSpace = 6,
  ShareTypeChatConversation = 22,
  ShareTypeChatTimeline = 23,
  ShareTypeMessenger = 24,
};

struct ShareTargetSettings {
  std::optional<std::string> appKey;  // the target's app id or key
  std::optional<std::string> appSecret;
  std::optional<std::string> redirectUri;
  // The bridge and open-platform classes the target works through, by class name; the package
  // keeps them and makes nothing of them until a share or an authorisation needs them.
  std::vector<std::string> classes;
};

struct ShareTarget {
  int type = 0;
  ShareTargetSettings settings;
  bool allowWebAuthorize = false;
};

struct ShareUserInfo {
  std::optional<std::string> uid;
  std::optional<std::string> nickname;
};

// userInfo of kShareUserInfoUpdateNotification.
struct ShareUserInfoUpdate {
  int type = 0;
  ShareUserInfo user;
};
inline constexpr const char* kShareUserInfoUpdateNotification = "ShareUserInfoUpdateNotification";

// Skins the package's own screens (share view, friends view, authorisation management).
struct ShareViewDelegate {
  std::function<void(ViewController& viewController, int shareType)> viewOnWillDisplay;
  std::function<void(ViewController& viewController, InterfaceOrientation toOrientation, int shareType)>
      viewOnDidRotate;
};

class SharePackage {
 public:
  static SharePackage& shared();
  static void resetForTesting();

  void registerApp(std::string appKey) { appKey_ = std::move(appKey); }
  const std::optional<std::string>& appKey() const { return appKey_; }

  // Connecting a type again replaces its settings.
  void connectTarget(int type, ShareTargetSettings settings);
  const std::vector<ShareTarget>& connectedTargets() const { return targets_; }
  ShareTarget* target(int type);  // nullptr when not connected

  // The package's subscription call: `action` runs for every notification `name` until the target
  // unsubscribes.
  void addNotificationObserver(const std::string& name, const void* target,
                               std::function<void(const Notification&)> action);
  void removeNotificationObservers(const void* target);
  // Posted by the package after a target authorised `user`.
  void postUserInfoUpdate(int type, ShareUserInfo user);

  // URL hand-off: each target may have a handler (its bridge wires it in).
  using UrlHandler = std::function<bool(const Url& url, const std::optional<std::string>& sourceApplication,
                                        const std::any& annotation, const std::weak_ptr<void>& chatDelegate)>;
  void setUrlHandler(int type, UrlHandler handler);
  // True when a connected target took the URL.
  bool handleOpenURL(const Url& url, const std::optional<std::string>& sourceApplication, const std::any& annotation,
                     const std::weak_ptr<void>& chatDelegate);

 private:
  std::optional<std::string> appKey_;
  std::vector<ShareTarget> targets_;
  std::map<int, UrlHandler> urlHandlers_;
  std::multimap<const void*, NotificationCenter::Token> subscriptions_;
};

}  // namespace platform
