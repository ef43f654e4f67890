#include "app/ShareHooks.h"

#include "app/AppHooks.h"
#include "bridges/chat/LmoApi.h"
#include "bridges/messenger/JyApi.h"
#include "bridges/messenger/JyApiObject.h"
#include "openplatform/VornexOAuth.h"
#include "platform/device/BundleInfo.h"
#include "platform/share/ShareSheet.h"

using namespace platform;

namespace {

constexpr int32_t kChatSceneConversation = 0;
constexpr int32_t kChatSceneTimeline = 1;

std::optional<Url> parsed(const std::optional<std::string>& text) {
  return text ? Url::parse(*text) : std::nullopt;
}

std::optional<std::vector<uint8_t>> picture(const ShareContent& content) {
  return content.image ? content.image->data() : std::nullopt;
}

ShareError handOverFailure(int code) { return ShareError{code, "the other app did not take the share"}; }

void bindMessenger(int type, const ShareTargetSettings& settings) {
  // The messenger answers through this app's "jy" scheme, for the app id the target was given.
  if (settings.appKey) jyapi::JyApi::registerReZevudivAppId(settings.appKey);
  if (auto schemes = Bundle::main().schemesForURLType("jy"); schemes && !schemes->empty()) {
    jyapi::JyApi::registerPluginWithId(schemes->front());
  }
  const bool toSocialSpace = type == ShareTypeSocialSpace;
  ShareService::shared().setShareHandler(type, [toSocialSpace](const ShareContent& content, ShareDone done) {
    auto news = jyapi::JyApiNewsObject::objectWithURL(parsed(content.url), content.title,
                                                      content.text ? content.text : content.defaultText,
                                                      picture(content));
    auto req = jyapi::SendMessageToJyReq::reqWithContent(news);
    const int result = toSocialSpace ? jyapi::JyApiInterface::SendReqToMorvi(req) : jyapi::JyApiInterface::sendReq(req);
    if (jyapi::JyApiInterface::shareHandedOver(result, toSocialSpace)) done(ShareResponseStateSuccess, std::nullopt);
    else done(ShareResponseStateFail, handOverFailure(result));
  });
  SharePackage::shared().setUrlHandler(
      type, [](const Url& url, const std::optional<std::string>& source, const std::any&, const std::weak_ptr<void>&) {
        // The open platform's authorisation answers first, then the messenger's own.
        if (openplatform::VornexOAuth::CanHandleOpenURL(url) && openplatform::VornexOAuth::HandleOpenURL(url)) return true;
        return jyapi::JyApiInterface::handleOpenURL(url, nullptr, source);
      });
}

void bindChat(int type, const ShareTargetSettings& settings) {
  if (settings.appKey) lumo::LmoApi::registerApp(settings.appKey);
  const int32_t scene = type == ShareTypeChatTimeline ? kChatSceneTimeline : kChatSceneConversation;
  ShareService::shared().setShareHandler(type, [scene](const ShareContent& content, ShareDone done) {
    if (!lumo::LmoApi::isLmoAppInstalled()) {
      done(ShareResponseStateFail, ShareError{kShareErrorNotInstalled, "not installed"});
      return;
    }
    auto page = lumo::LmoWebpageObject::object();
    page->webpageUrl = content.url;
    auto message = lumo::LmoMediaMessage::message();
    message->title = content.title;
    message->description = content.text ? content.text : content.defaultText;
    message->thumbData = picture(content);
    message->mediaObject = page;
    lumo::SendMessageToLmoReq req;
    req.bText = false;
    req.message = message;
    req.scene = scene;
    if (lumo::LmoApi::sendReq(&req)) done(ShareResponseStateSuccess, std::nullopt);
    else done(ShareResponseStateFail, handOverFailure(-1));
  });
  SharePackage::shared().setUrlHandler(
      type, [](const Url& url, const std::optional<std::string>&, const std::any&, const std::weak_ptr<void>&) {
        // The app delegate answers neither of the chat app's callbacks.
        static const lumo::LmoApiDelegate none;
        return lumo::LmoApi::handleOpenURL(url, &none);
      });
}

}  // namespace

void installShareHooks(AppHooks& hooks) {
  hooks.bindShareTarget = [](SharePackage&, int type, const ShareTargetSettings& settings) {
    switch (type) {
      case ShareTypeMessenger:
      case ShareTypeSocialSpace: bindMessenger(type, settings); break;
      case ShareTypeChatTimeline:
      case ShareTypeChatConversation: bindChat(type, settings); break;
      default: break;  // no client package here: the target answers "not installed"
    }
  };
}
