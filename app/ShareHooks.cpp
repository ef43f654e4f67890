#include "app/ShareHooks.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include "app/AppHooks.h"
#include "bridges/chat/LmoApi.h"
#include "bridges/messenger/JyApi.h"
#include "bridges/messenger/JyApiObject.h"
#include "openplatform/VornexOAuth.h"
#include "bridges/chat/AppCommunicateData.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/image/Image.h"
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

// A picture the chat app takes as a thumbnail: a picture within the record's limit as it is, a
// larger one scaled down and stored as JPEG, anything that is not a picture left out (the record
// refuses it, and the share would fail for it).
std::optional<std::vector<uint8_t>> chatThumbnail(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  const std::optional<Image> image = Image::fromData(*bytes);
  if (!image) return std::nullopt;
  if (bytes->size() <= lumo::LmoLimits::kThumbData) return bytes;
  constexpr double kSide = 150;
  const double scale = std::min(1.0, kSide / std::max(image->width(), image->height()));
  const auto w = std::max<uint32_t>(1, static_cast<uint32_t>(image->width() * scale));
  const auto h = std::max<uint32_t>(1, static_cast<uint32_t>(image->height() * scale));
  const std::optional<Image> small = image->scaled(w, h);
  if (!small) return std::nullopt;
  lumo::LmoMediaMessage holder;
  holder.setThumbImage(&*small);
  if (!holder.thumbData || holder.thumbData->size() > lumo::LmoLimits::kThumbData) return std::nullopt;
  return holder.thumbData;
}

// Chat shares go to the chat app one at a time. The bridge leaves a request in one record slot per
// app id, and a second request written before the chat app took the first would replace it: the
// first share would be lost while reported as sent. So the next share waits until the chat app has
// answered the one it was handed (its answer comes back through the URL hand-off), or until the
// wait for that answer runs out.
class ChatShareLine {
 public:
  static constexpr auto kAnswerWait = std::chrono::seconds(30);

  static ChatShareLine& shared() {
    static ChatShareLine line;
    return line;
  }

  void submit(int32_t scene, const ShareContent& content, ShareDone done) {
    waiting_.push_back(Share{scene, content, std::move(done)});
    next();
  }

  // Forgets every share (a new binding starts afresh).
  void reset() {
    DelayedCalls::cancelAll(this);
    waiting_.clear();
    inFlight_ = nullptr;
  }

  // The chat app's answer to the share it was handed.
  void answered(const lumo::BaseResp& resp) {
    if (!inFlight_) return;
    ShareDone done = std::exchange(inFlight_, nullptr);
    DelayedCalls::cancelAll(this);
    if (resp.errCode == lumo::kLmoErrCodeSuccess) done(ShareResponseStateSuccess, std::nullopt);
    else done(ShareResponseStateFail, ShareError{resp.errCode, resp.errStr.value_or("the chat app refused the share")});
    next();
  }

 private:
  struct Share {
    int32_t scene;
    ShareContent content;
    ShareDone done;
  };

  void next() {
    while (!inFlight_ && !waiting_.empty()) {
      Share share = std::move(waiting_.front());
      waiting_.pop_front();
      if (!lumo::LmoApi::isLmoAppInstalled()) {
        share.done(ShareResponseStateFail, ShareError{kShareErrorNotInstalled, "not installed"});
        continue;
      }
      if (!send(share)) {
        share.done(ShareResponseStateFail, handOverFailure(-1));
        continue;
      }
      inFlight_ = std::move(share.done);
      DelayedCalls::performAfter(this, kAnswerWait, [this] {
        if (!inFlight_) return;
        std::exchange(inFlight_, nullptr)(ShareResponseStateFail, ShareError{-1, "the chat app did not answer"});
        next();
      });
    }
  }

  static bool send(const Share& share) {
    const ShareContent& content = share.content;
    auto page = lumo::LmoWebpageObject::object();
    page->webpageUrl = content.url;
    auto message = lumo::LmoMediaMessage::message();
    message->title = content.title;
    message->description = content.text ? content.text : content.defaultText;
    message->thumbData = chatThumbnail(picture(content));
    message->mediaObject = page;
    lumo::SendMessageToLmoReq req;
    req.bText = false;
    req.message = message;
    req.scene = share.scene;
    return lumo::LmoApi::sendReq(&req);
  }

  std::deque<Share> waiting_;
  ShareDone inFlight_;
};

void bindChat(int type, const ShareTargetSettings& settings) {
  if (settings.appKey) lumo::LmoApi::registerApp(settings.appKey);
  const int32_t scene = type == ShareTypeChatTimeline ? kChatSceneTimeline : kChatSceneConversation;
  ShareService::shared().setShareHandler(type, [scene](const ShareContent& content, ShareDone done) {
    ChatShareLine::shared().submit(scene, content, std::move(done));
  });
  SharePackage::shared().setUrlHandler(
      type, [](const Url& url, const std::optional<std::string>&, const std::any&, const std::weak_ptr<void>&) {
        // The package hears the answers to its own shares; the app delegate answers neither of the
        // chat app's callbacks, so nothing else is passed on.
        static const lumo::LmoApiDelegate package{
            nullptr, [](const std::shared_ptr<lumo::BaseResp>& resp) {
              if (std::dynamic_pointer_cast<lumo::SendMessageToLmoResp>(resp)) ChatShareLine::shared().answered(*resp);
            }};
        return lumo::LmoApi::handleOpenURL(url, &package);
      });
}

}  // namespace

void installShareHooks(AppHooks& hooks) {
  ChatShareLine::shared().reset();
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
