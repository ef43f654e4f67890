#include "app/ShareHooks.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <utility>

#include "app/AppHooks.h"
#include "bridges/chat/AppCommunicateData.h"
#include "bridges/chat/LmoApi.h"
#include "bridges/messenger/JyApi.h"
#include "bridges/messenger/JyApiObject.h"
#include "openplatform/VornexOAuth.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/image/Image.h"
#include "platform/share/ShareSheet.h"

using namespace platform;

namespace {

constexpr int32_t kChatSceneConversation = 0;
constexpr int32_t kChatSceneTimeline = 1;
// The messenger's answer when the person gave the share up.
constexpr const char* kMessengerGaveUp = "-4";

std::optional<Url> parsed(const std::optional<std::string>& text) { return text ? Url::parse(*text) : std::nullopt; }

std::optional<std::vector<uint8_t>> picture(const ShareContent& content) {
  return content.image ? content.image->data() : std::nullopt;
}

ShareError handOverFailure(int code) { return ShareError{code, "the other app did not take the share"}; }

// Shares handed to another app go one at a time. The bridges leave what they hand over on shared
// pasteboards (one slot per kind of record: the general pasteboard, or one entry per app id), so a
// share written before the other app took the one before it would replace it, and the earlier
// share would arrive with the later one's content while reported as sent. The next share therefore
// waits until the other app has answered the one it was handed (its answer comes back through the
// URL hand-off), or until the wait for that answer runs out; the share's result is that answer.
class HandOffLine {
 public:
  static constexpr auto kAnswerWait = std::chrono::seconds(30);
  // Which app a share went to: an answer from another app does not end it.
  enum class App { Messenger, Chat };

  // What a hand-off came to: handed over (the answer will tell), or a result at once.
  struct Outcome {
    bool handedOver = false;
    ShareResponseState state = ShareResponseStateFail;
    std::optional<ShareError> error;
  };
  using HandOff = std::function<Outcome()>;

  static HandOffLine& shared() {
    static HandOffLine line;
    return line;
  }

  void submit(App app, HandOff handOff, ShareDone done) {
    waiting_.push_back(Share{app, std::move(handOff), std::move(done)});
    next();
  }

  // `app`'s answer to the share it was handed.
  void answered(App app, ShareResponseState state, std::optional<ShareError> error) {
    if (!inFlight_ || app != inFlightApp_) return;
    ShareDone done = std::exchange(inFlight_, nullptr);
    DelayedCalls::cancelAll(this);
    done(state, std::move(error));
    next();
  }

  // Shares not yet handed over because the one before them waits for its answer.
  std::size_t waiting() const { return waiting_.size(); }
  // A share handed over whose answer has not come, nor the wait for it run out.
  bool awaitingAnswer() const { return static_cast<bool>(inFlight_); }

  // Forgets every share (a new binding starts afresh).
  void reset() {
    DelayedCalls::cancelAll(this);
    waiting_.clear();
    inFlight_ = nullptr;
  }

 private:
  struct Share {
    App app;
    HandOff handOff;
    ShareDone done;
  };

  void next() {
    while (!inFlight_ && !waiting_.empty()) {
      Share share = std::move(waiting_.front());
      waiting_.pop_front();
      Outcome outcome = share.handOff();
      if (!outcome.handedOver) {
        share.done(outcome.state, std::move(outcome.error));
        continue;
      }
      inFlight_ = std::move(share.done);
      inFlightApp_ = share.app;
      DelayedCalls::performAfter(this, kAnswerWait, [this] {
        answered(inFlightApp_, ShareResponseStateFail, ShareError{-1, "the other app did not answer"});
      });
    }
  }

  std::deque<Share> waiting_;
  ShareDone inFlight_;
  App inFlightApp_ = App::Messenger;
};

// ---- messenger and social space ----

void messengerAnswered(const std::shared_ptr<jyapi::JyBaseResp>& resp) {
  if (!std::dynamic_pointer_cast<jyapi::SendMessageToJyResp>(resp)) return;
  const std::string result = resp->result.value_or("");
  constexpr auto kFrom = HandOffLine::App::Messenger;
  if (result == "0") return HandOffLine::shared().answered(kFrom, ShareResponseStateSuccess, std::nullopt);
  if (result == kMessengerGaveUp) return HandOffLine::shared().answered(kFrom, ShareResponseStateCancel, std::nullopt);
  int code = -1;
  (void)std::from_chars(result.data(), result.data() + result.size(), code);  // unreadable: -1
  HandOffLine::shared().answered(kFrom, ShareResponseStateFail, ShareError{code, resp->errorDescription.value_or("")});
}

void bindMessenger(int type, const ShareTargetSettings& settings) {
  // The messenger answers through this app's "jy" scheme, for the app id the target was given.
  if (settings.appKey) jyapi::JyApi::registerReZevudivAppId(settings.appKey);
  if (auto schemes = Bundle::main().schemesForURLType("jy"); schemes && !schemes->empty()) {
    jyapi::JyApi::registerPluginWithId(schemes->front());
  }
  const bool toSocialSpace = type == ShareTypeSocialSpace;
  ShareService::shared().setShareHandler(type, [toSocialSpace](const ShareContent& content, ShareDone done) {
    HandOffLine::shared().submit(
        HandOffLine::App::Messenger,
        [toSocialSpace, content] {
          auto news = jyapi::JyApiNewsObject::objectWithURL(
              parsed(content.url), content.title, content.text ? content.text : content.defaultText, picture(content));
          auto req = jyapi::SendMessageToJyReq::reqWithContent(news);
          const int result =
              toSocialSpace ? jyapi::JyApiInterface::SendReqToMorvi(req) : jyapi::JyApiInterface::sendReq(req);
          if (jyapi::JyApiInterface::shareHandedOver(result, toSocialSpace))
            return HandOffLine::Outcome{true, ShareResponseStateSuccess, std::nullopt};
          return HandOffLine::Outcome{false, ShareResponseStateFail, handOverFailure(result)};
        },
        std::move(done));
  });
  SharePackage::shared().setUrlHandler(
      type, [](const Url& url, const std::optional<std::string>& source, const std::any&, const std::weak_ptr<void>&) {
        // The open platform's authorisation answers first, then the messenger's own; the package
        // hears the answers to its shares.
        if (openplatform::VornexOAuth::CanHandleOpenURL(url) && openplatform::VornexOAuth::HandleOpenURL(url))
          return true;
        static const jyapi::JyApiInterfaceDelegate package{nullptr, messengerAnswered, nullptr};
        return jyapi::JyApiInterface::handleOpenURL(url, &package, source);
      });
}

// ---- chat ----

HandOffLine::Outcome shareToChat(const ShareContent& content, int32_t scene) {
  if (!lumo::LmoApi::isLmoAppInstalled()) {
    return {false, ShareResponseStateFail, ShareError{kShareErrorNotInstalled, "not installed"}};
  }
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
  req.scene = scene;
  if (lumo::LmoApi::sendReq(&req)) return {true, ShareResponseStateSuccess, std::nullopt};
  return {false, ShareResponseStateFail, handOverFailure(-1)};
}

void chatAnswered(const std::shared_ptr<lumo::BaseResp>& resp) {
  if (!std::dynamic_pointer_cast<lumo::SendMessageToLmoResp>(resp)) return;
  constexpr auto kFrom = HandOffLine::App::Chat;
  if (resp->errCode == lumo::kLmoErrCodeSuccess) {
    return HandOffLine::shared().answered(kFrom, ShareResponseStateSuccess, std::nullopt);
  }
  HandOffLine::shared().answered(kFrom, ShareResponseStateFail,
                                 ShareError{resp->errCode, resp->errStr.value_or("the chat app did not share")});
}

void bindChat(int type, const ShareTargetSettings& settings) {
  if (settings.appKey) lumo::LmoApi::registerApp(settings.appKey);
  const int32_t scene = type == ShareTypeChatTimeline ? kChatSceneTimeline : kChatSceneConversation;
  ShareService::shared().setShareHandler(type, [scene](const ShareContent& content, ShareDone done) {
    HandOffLine::shared().submit(
        HandOffLine::App::Chat, [content, scene] { return shareToChat(content, scene); }, std::move(done));
  });
  SharePackage::shared().setUrlHandler(
      type, [](const Url& url, const std::optional<std::string>&, const std::any&, const std::weak_ptr<void>&) {
        // The package hears the answers to its own shares; the app delegate answers neither of the
        // chat app's callbacks, so nothing else is passed on.
        static const lumo::LmoApiDelegate package{nullptr, chatAnswered};
        return lumo::LmoApi::handleOpenURL(url, &package);
      });
}

}  // namespace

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

std::size_t sharesWaitingInLine() { return HandOffLine::shared().waiting(); }

bool shareAwaitingAnswer() { return HandOffLine::shared().awaitingAnswer(); }

void installShareHooks(AppHooks& hooks) {
  HandOffLine::shared().reset();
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
