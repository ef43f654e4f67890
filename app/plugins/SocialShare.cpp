/*
 * Offers the page's content for sharing through a sheet of four targets. showShare() turns the
 * call's arguments into a ShareContent, has initShareList() build the targets in shareList_, then
 * hands the share service a copy whose actions also close the page's call. Choosing a target runs
 * its action, which shares the content and reports a failure through showAlertMsg().
 * pluginInitialize() prepares the anchor view that the sheet uses on a Pad. The outcome goes to
 * the log and, for some failures, to an alert.
 */
#include "app/plugins/SocialShare.h"

#include <utility>

#include "app/AGAppDelegate.h"
#include "bridges/chat/LmoApi.h"
#include "platform/app/AppResources.h"
#include "platform/app/Application.h"
#include "platform/device/DeviceProfile.h"
#include "platform/log/SystemLog.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "platform/web/WebCommandQueue.h"

using namespace platform;

namespace {

constexpr const char* kMessengerMissing = "请确认是否安装Jy应用。";
constexpr const char* kChatMissing = "请确认是否安装路莫应用。";

// A type outside the four gives an empty name, to which initShareList() would still add ".png"; a
// new target needs its case here.
const char* iconFor(int type) {
  switch (type) {
    case ShareTypeMessenger: return "logo_jy";
    case ShareTypeSocialSpace: return "logo_morvi";
    case ShareTypeChatTimeline: return "logo_lumomoments";
    case ShareTypeChatConversation: return "logo_lumo";
    default: return "";
  }
}

// A missing argument and one that is not text both give nullopt, so the content field stays unset
// rather than becoming an empty string.
std::optional<std::string> textArgument(const InvokedCommand& command, std::size_t index) {
  const Json* value = command.argument(index);
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

// Code 5 with the description "denied" gives "5, denied"; with no error record the text is "0,
// (null)".
std::string errorText(const std::optional<ShareError>& error) {
  if (!error) return "0, (null)";
  return std::to_string(error->code) + ", " + error->description;
}

// Closes a page call once, with no result: the bridge forgets its callbacks and calls none.
std::function<void()> closerOf(std::weak_ptr<WebCommandDelegate> delegate, const InvokedCommand& command) {
  // The flag lives on the heap because the closer is copied into several callbacks: the copies
  // share it, so whichever runs first sends the result and the rest do nothing.
  auto open = std::make_shared<bool>(true);
  return [delegate = std::move(delegate), callbackId = command.callbackId, page = command.page, open] {
    if (!std::exchange(*open, false)) return;
    if (auto d = delegate.lock()) d->sendPluginResult(PluginResult::noResult(), callbackId, page);
  };
}

}  // namespace

SocialShare::SocialShare() {
  registerAction("showShare", [this](const InvokedCommand& c) { showShare(c); });
}

// The delegate is cached weakly and looked up again once it has expired. The result is null when
// the app's delegate is of another type, so callers must check it.
std::shared_ptr<AGAppDelegate> SocialShare::takeAppDelegate() {
  std::shared_ptr<AGAppDelegate> d = appDelegate_.lock();
  if (!d) {
    d = std::dynamic_pointer_cast<AGAppDelegate>(Application::shared().delegate());
    appDelegate_ = d;
  }
  return d;
}

void SocialShare::pluginInitialize() {
  const std::shared_ptr<AGAppDelegate> appDelegate = takeAppDelegate();
  container_ = ShareService::shared().container();
  const std::shared_ptr<Window> window = appDelegate ? appDelegate->window : nullptr;
  // Without a window the bounds are zero, and the anchor gets an empty frame and no parent view.
  const Rect bounds = window ? window->bounds() : Rect{};
  // For bounds of 1000 by 800 the anchor's frame is x 120, y 0, width 1700, height 40.
  const double w = bounds.size.width, h = bounds.size.height;
  // The products are kept at single precision, as the view's frame stores them.
  auto anchor = std::make_shared<View>(
      Rect::make(static_cast<float>(0.12 * w), 0, static_cast<float>(1.7 * w), static_cast<float>(0.05 * h)));
  // The anchor only gives the sheet a place to point at; it is never meant to be seen.
  anchor->setHidden(true);
  if (window) window->addSubview(anchor);
  container_->anchorView = anchor;
  container_->arrowDirection = kShareArrowDirectionUp;
}

std::shared_ptr<ShareContent> SocialShare::makeContent(std::optional<std::string> title,
                                                       std::optional<std::string> message,
                                                       std::optional<std::string> url,
                                                       std::optional<std::string> imageUrl) {
  auto content = std::make_shared<ShareContent>();
  content->text = std::move(message);
  content->defaultText = "一起奎勒王国吧！";
  content->image = ShareImageAttachment::withUrl(std::move(imageUrl));
  content->title = std::move(title);
  content->url = std::move(url);
  content->description = "--来自掌上奎勒";
  content->mediaType = ShareMediaTypeNews;
  return content;
}

void SocialShare::showShare(const InvokedCommand& command) {
  const std::shared_ptr<AGAppDelegate> appDelegate = takeAppDelegate();
  auto content = makeContent(textArgument(command, 0), textArgument(command, 1), textArgument(command, 2),
                             textArgument(command, 3));
  initShareList(content);

  std::shared_ptr<ShareViewDelegate> viewDelegate;
  if (appDelegate && appDelegate->viewDelegate()) {
    // One object serves the auth, share and friends views alike; it stays null when the app has no
    // view delegate.
    viewDelegate = std::make_shared<ShareViewDelegate>(appDelegate->viewDelegate()->shareViewDelegate());
  }
  ShareAuthOptions auth;
  auth.autoAuth = true;
  auth.allowCallback = true;
  auth.authViewStyle = 2;
  auth.authManagerViewDelegate = viewDelegate;

  ShareOptions options;
  options.oneKeyShareList = ShareService::defaultOneKeyShareList();
  options.showKeyboardOnAppear = false;
  options.shareViewDelegate = viewDelegate;
  options.friendsViewDelegate = viewDelegate;

  // The page hears nothing of the share, but its call is closed once the sheet is gone (a target
  // chosen, the sheet cancelled or replaced by the next one), so its callbacks do not wait for ever.
  const auto close = closerOf(commandDelegate, command);
  // A copy is wrapped, so the actions kept in shareList_ stay without the closer.
  std::vector<ShareSheetItem> items = shareList_;
  for (auto& item : items) {
    // The capture moves the old action out before the assignment replaces it. The page's call is
    // closed first, then the share starts.
    item.action = [close, action = std::move(item.action)] {
      close();
      if (action) action();
    };
  }
  // Reached after a target was chosen, close() here does nothing; it matters when the sheet ends
  // without a choice.
  ShareResult result = [close](int, ShareResponseState state, const std::optional<ShareError>& error, bool) {
    close();
    if (state == ShareResponseStateSuccess) systemLog("分享成功");
    else if (state == ShareResponseStateFail) systemLog("分享失败,错误码:" + errorText(error));
  };
  switch (Device::idiom()) {
    case UserInterfaceIdiom::Phone:
      ShareService::shared().showShareActionSheet(nullptr, std::move(items), content, false, auth, options, result);
      break;
    case UserInterfaceIdiom::Pad:
      // A Pad needs the container with the anchor set up in pluginInitialize(); the Phone branch
      // passes none.
      ShareService::shared().showShareActionSheet(container_.get(), std::move(items), content, false, auth, options,
                                                  result);
      break;
    // No sheet appears on other idioms, so no later callback would close the page's call.
    default: close(); break;
  }
}

void SocialShare::initShareList(const std::shared_ptr<ShareContent>& content) {
  // shared_from_this() needs the plugin to be owned by a shared_ptr already, as the registered
  // factory ensures.
  std::weak_ptr<SocialShare> weak = std::static_pointer_cast<SocialShare>(shared_from_this());
  auto item = [&](int type) {
    ShareSheetItem it;
    it.title = ShareService::nameForType(type);
    it.icon = std::string(iconFor(type)) + ".png";
    it.iconPath = AppResources::pathForResource(it.icon);
    // The action owns a reference to the content, which must outlive showShare() because the user
    // chooses later. The plugin is held weakly: if it is gone by the time a share fails, the alert
    // is skipped but the log line is still written.
    it.action = [weak, content, type] {
      ShareService::shared().shareContent(
          type, *content, true,
          [weak](int shareType, ShareResponseState state, const std::optional<ShareError>& error, bool) {
            if (state == ShareResponseStateSuccess) {
              systemLog("分享成功");
            } else if (state == ShareResponseStateFail) {
              if (auto self = weak.lock()) self->showAlertMsg(shareType);
              systemLog("分享失败,错误码:" + errorText(error));
            }
          });
    };
    return it;
  };
  ShareSheetItem messenger = item(ShareTypeMessenger), space = item(ShareTypeSocialSpace),
                 conversation = item(ShareTypeChatConversation), timeline = item(ShareTypeChatTimeline);
  // This order, not that of the declarations above, is the one handed to the sheet: the timeline
  // comes before the conversation.
  shareList_ = {messenger, space, timeline, conversation};
}

void SocialShare::showAlertMsg(int shareType) {
  const char* message = nullptr;
  switch (shareType) {
    case ShareTypeMessenger:
    case ShareTypeSocialSpace: message = kMessengerMissing; break;
    case ShareTypeChatConversation:
    case ShareTypeChatTimeline:
      // With the chat app installed the message stays null, so a failed chat share is only logged
      // and no alert appears.
      if (!lumo::LmoApi::isLmoAppInstalled()) message = kChatMissing;
      break;
    default: break;
  }
  if (!message) return;
  AlertView::create("分享失败：", message, alertDelegate_, "知道了")->show();
}
