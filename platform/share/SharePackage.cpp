/*
 * Keeps one process-wide record of share targets, URL handlers and observer tokens. Handlers are
 * stored apart from targets, so the two can be set in either order, but a URL reaches only
 * handlers whose type is connected. Subscriptions and posts go through the default notification
 * center, and the package holds the tokens needed to end them.
 */
#include "platform/share/SharePackage.h"

namespace platform {
namespace {

std::unique_ptr<SharePackage>& slot() {
  static std::unique_ptr<SharePackage> p;
  return p;
}

}  // namespace

SharePackage& SharePackage::shared() {
  if (!slot()) slot() = std::make_unique<SharePackage>();
  return *slot();
}

// Observers are removed first because their tokens are lost with the old package. References taken
// from shared() earlier dangle afterwards.
void SharePackage::resetForTesting() {
  if (slot()) {
    for (const auto& [target, token] : slot()->subscriptions_)
      NotificationCenter::defaultCenter().removeObserver(token);
  }
  slot() = std::make_unique<SharePackage>();
}

// A known type keeps its place and its allowWebAuthorize. Adding a new one may move the vector's
// storage, so don't hold a pointer from target() across this call.
void SharePackage::connectTarget(int type, ShareTargetSettings settings) {
  if (ShareTarget* t = target(type)) {
    t->settings = std::move(settings);
    return;
  }
  targets_.push_back(ShareTarget{type, std::move(settings), false});
}

ShareTarget* SharePackage::target(int type) {
  for (auto& t : targets_) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

void SharePackage::addNotificationObserver(const std::string& name, const void* target,
                                           std::function<void(const Notification&)> action) {
  subscriptions_.emplace(target, NotificationCenter::defaultCenter().addObserver(name, this, std::move(action)));
}

void SharePackage::removeNotificationObservers(const void* target) {
  auto [b, e] = subscriptions_.equal_range(target);
  for (auto it = b; it != e; ++it) NotificationCenter::defaultCenter().removeObserver(it->second);
  subscriptions_.erase(b, e);
}

void SharePackage::postUserInfoUpdate(int type, ShareUserInfo user) {
  NotificationCenter::defaultCenter().post(kShareUserInfoUpdateNotification, this,
                                           ShareUserInfoUpdate{type, std::move(user)});
}

void SharePackage::setUrlHandler(int type, UrlHandler handler) { urlHandlers_[type] = std::move(handler); }

// Asks in the order of connection and stops at the first handler that returns true. A handler must
// not connect a new type, as that could invalidate this loop.
bool SharePackage::handleOpenURL(const Url& url, const std::optional<std::string>& sourceApplication,
                                 const std::any& annotation, const std::weak_ptr<void>& chatDelegate) {
  for (const auto& t : targets_) {
    auto it = urlHandlers_.find(t.type);
    // An empty handler is passed over, since calling one would throw.
    if (it != urlHandlers_.end() && it->second && it->second(url, sourceApplication, annotation, chatDelegate))
      return true;
  }
  return false;
}

}  // namespace platform
