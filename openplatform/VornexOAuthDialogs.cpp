// The session's social-space dialogs, cancel by user data, and the close of the head-picture
// editor.
#include <chrono>

#include "openplatform/OpenApi.h"
#include "openplatform/VkpDataReport.h"
#include "openplatform/VkpUiKit.h"
#include "openplatform/VornexOAuth.h"
#include "platform/app/AppResources.h"
#include "platform/text/Ascii.h"
#include "platform/ui/AlertView.h"

namespace openplatform {
namespace {

constexpr const char* kDialogPageResource = "VornexOpenApi_IOS_Bundle.bundle/local.html";
// The address the web window kit shows its local dialog page for (the page itself is read from the
// resource bundle; the query carries the dialog's parameters).
constexpr const char* kDialogPageUrl = "http://localhost/VornexOpenApi_IOS_Bundle.bundle/local.html";
constexpr const char* kPlatform = "iosmv";
constexpr const char* kAppKeyType = "0x80";

// An absent text becomes an empty one, so the forms below carry every key whether or not the
// caller gave a value.
std::string trim(const std::optional<std::string>& text) {
  return text ? std::string(platform::trimmed(*text)) : std::string();
}
std::string orEmpty(const std::optional<std::string>& text) { return text.value_or(""); }

// Shows the title with "parameter error" and the broken condition. It only informs the user; the
// caller must still return false itself.
void parameterAlert(const char* title, const std::string& condition) {
  platform::AlertView::create(std::string(title), "参数错误: " + condition, {}, std::string("OK"))->show();
}

// The caller's texts and bytes as they travel to the social-space app.
TransferDict toTransfer(const Params& params) {
  TransferDict out;
  for (const auto& [k, v] : params) {
    if (auto* t = v.text()) {
      out.insert_or_assign(k, platform::PlistValue(*t));
    } else if (auto* d = v.data()) {
      out.insert_or_assign(k, platform::PlistValue(*d));
    }
  }
  return out;
}

// The dialog page's form: the session's keys first, then the dialog's own parameters.
Params pageForm(const char* iface, const VornexOAuth& session,
                std::initializer_list<std::pair<std::string, std::string>> fields) {
  Params p;
  p.set("iface", iface);
  p.set("platform", kPlatform);
  p.set("oauth_consumer_key", orEmpty(session.appId()));
  p.set("openid", orEmpty(session.openId()));
  p.set("access_token", orEmpty(session.accessToken()));
  p.set("encrytoken", session.encryTokenSignature().value_or(""));
  for (const auto& [k, v] : fields) p.set(k, v);
  return p;
}

// The social-space app's form: the session's keys beside the dialog's own parameters.
TransferDict appForm(const VornexOAuth& session, std::initializer_list<TransferDict::value_type> fields = {}) {
  TransferDict app{{"appid", platform::PlistValue(orEmpty(session.appId()))},
                   {"hopenid", platform::PlistValue(orEmpty(session.openId()))},
                   {"keytype", platform::PlistValue(kAppKeyType)},
                   {"keystr", platform::PlistValue(orEmpty(session.accessToken()))},
                   {"platform", platform::PlistValue(kPlatform)}};
  // The insert does not replace existing keys, so a dialog field named like a session key would be
  // ignored here.
  app.insert(fields);
  return app;
}

// Decides whether cancel has found its request. Both values must be set and of exactly the same
// type, so an int32_t 5 does not match an int64_t 5. Shared and raw pointers compare by address
// and strings by content; types not listed here never match.
bool sameUserData(const std::any& a, const std::any& b) {
  if (!a.has_value() || !b.has_value() || a.type() != b.type()) return false;
  if (auto* p = std::any_cast<std::shared_ptr<void>>(&a)) return *p == std::any_cast<const std::shared_ptr<void>&>(b);
  if (auto* p = std::any_cast<std::string>(&a)) return *p == std::any_cast<const std::string&>(b);
  if (auto* p = std::any_cast<int64_t>(&a)) return *p == std::any_cast<int64_t>(b);
  if (auto* p = std::any_cast<int32_t>(&a)) return *p == std::any_cast<int32_t>(b);
  if (auto* p = std::any_cast<const void*>(&a)) return *p == std::any_cast<const void*>(b);
  return false;
}

// Connects the web window to the session. It holds the session weakly, so an open dialog does not
// keep the session alive.
class DialogKitDelegate : public VkpWebViewKitDelegate {
 public:
  explicit DialogKitDelegate(std::weak_ptr<VornexOAuth> session) : session_(std::move(session)) {}
  bool webViewKitShouldStartLoad(VkpWebViewKit& kit, const platform::UrlRequest& request,
                                 platform::WebNavigationType) override {
    auto s = session_.lock();
    // With no session or no URL there is nothing to interpret, and the page is allowed to load.
    if (!s || !request.url) return true;
    // The close function owns a reference to the kit, so the kit still exists if the session runs
    // that function later.
    auto keep = kit.shared_from_this();
    return s->dialogShouldStartLoad(*request.url, [keep] { keep->doClose(); });
  }

 private:
  std::weak_ptr<VornexOAuth> session_;
};

}  // namespace

std::shared_ptr<VkpWebViewKitDelegate> VornexOAuth::makeDialogKitDelegate(std::weak_ptr<VornexOAuth> session) {
  return std::make_shared<DialogKitDelegate>(std::move(session));
}

std::shared_ptr<VkpUiKit> VornexOAuth::ensureUiKit() {
  // The kit is created on first use with the app id of that moment, an empty one if unset, and is
  // then reused by the dialogs and the head-picture editor.
  if (!uiKit_) uiKit_ = VkpUiKit::initWithAppId(appId_.value_or(""));
  return uiKit_;
}

// The web route used when the social-space app is too old for a dialog. Returns false if the page
// resource is missing, the URL cannot be built or the window is not opened.
bool VornexOAuth::openDialogPage(const Params& params, const std::string& title) {
  // Without its page the dialog could never answer: refused rather than left hanging.
  if (!platform::AppResources::pathForResource(kDialogPageResource)) return false;
  auto url = URLTools::GetURLWithParam(std::string(kDialogPageUrl), params);
  if (!url) return false;
  return ensureUiKit()->popWebViewWnd(*url, title, dialogKitDelegate_);
}

// Only the title is checked; the friend list is ignored. A title that is missing, not text or made
// of blanks alone brings up an alert and stops the story before anything is reported or sent.
bool VornexOAuth::checkSendStoryParam(const Params& params, const std::vector<std::string>&) {
  const std::string* title = params.text("title");
  if (!title || platform::trimmed(*title).empty()) {
    platform::AlertView::create(std::string("分享失败"), std::string("标题不能为空"), {}, std::string("我知道啦"))
        ->show();
    return false;
  }
  return true;
}

bool VornexOAuth::sendStory(const Params& params, const std::vector<std::string>& friendList) {
  if (!isSessionValid() || !isOpenIdValid()) return false;
  if (!checkSendStoryParam(params, friendList)) return false;
  // The caller's parameters are const, so the changes are made on a copy. userData is removed from
  // it and goes neither to the page nor to the app.
  Params story = params;
  story.remove("userData");
  // This report is made only for a story aimed at named friends, and before sending, so it does
  // not depend on the outcome. The "story" report at the end requires success.
  if (!friendList.empty()) {
    const double now = std::chrono::duration<double>(platform::wallClockNow().time_since_epoch()).count();
    VkpDataReport::reportDataWithTime(0, std::to_string(VkpDataReport::kStoryShared), appId_, now, std::nullopt);
  }
  story.set("source", "4");
  for (const char* key : {"title", "summary", "description"}) {
    // The trimmed string is built in full before set replaces the entry that t points into.
    if (const std::string* t = story.text(key)) story.set(key, std::string(platform::trimmed(*t)));
  }
  std::string joined;
  // Gives a comma-separated list without a leading comma: ids "a" and "b" become "a,b", and an
  // empty list stays an empty string.
  for (const auto& id : friendList) joined += (joined.empty() ? "" : ",") + id;

  bool sent;
  // Below version 3 the story goes to the web page, where the receivers travel as one joined
  // string, empty if there are none. From version 3 on it goes to the app, with the receivers as
  // an array that is added only when friends were named.
  if (OpenApi::morviVersion() < 3) {
    story.set("iface", "SendStory");
    story.set("platform", kPlatform);
    story.set("access_token", orEmpty(accessToken_));
    story.set("keytype", "21");
    story.set("openid", orEmpty(openId_));
    story.set("oauth_consumer_key", orEmpty(appId_));
    story.set("receiver", joined);
    sent = openDialogPage(story, "分享");
  } else {
    TransferDict app = toTransfer(story);
    // The session's keys win over the caller's parameters of the same name.
    for (auto& [k, v] : appForm(*this)) app.insert_or_assign(k, std::move(v));
    // Set after both merges, so it replaces a "type" given by the caller.
    app.insert_or_assign("type", platform::PlistValue("21"));
    if (!friendList.empty()) {
      platform::PlistValue::Array list;
      for (const auto& id : friendList) list.emplace_back(id);
      app.insert_or_assign("receiver", platform::PlistValue(std::move(list)));
    }
    sent = OpenApi::shareWithMorviWithData(app);
  }
  if (sent) VkpDataReport::kwdReportApi("story");
  return sent;
}

// Sends the same three values by either route, but under different names: source is "source" on
// the page and "app_custom" in the app. Only the description is trimmed. Versions below 4 take the
// page route.
bool VornexOAuth::sendAppInvitationWithDescription(const std::optional<std::string>& description,
                                                   const std::optional<std::string>& imageURL,
                                                   const std::optional<std::string>& source) {
  if (!isSessionValid() || !isOpenIdValid()) return false;
  if (OpenApi::morviVersion() < 4) {
    const Params page =
        pageForm("AppInvitation", *this,
                 {{"desc", trim(description)}, {"picurl", orEmpty(imageURL)}, {"source", orEmpty(source)}});
    return openDialogPage(page, "应用邀请");
  }
  const TransferDict app = appForm(*this, {{"desc", platform::PlistValue(trim(description))},
                                           {"picurl", platform::PlistValue(orEmpty(imageURL))},
                                           {"app_custom", platform::PlistValue(orEmpty(source))}});
  return OpenApi::sendCommandToMorvi("AppInvitation", app);
}

bool VornexOAuth::sendChallenge(const std::optional<std::string>& receiver, const std::optional<std::string>& type,
                                const std::optional<std::string>& imageURL, const std::optional<std::string>& message,
                                const std::optional<std::string>& source) {
  if (!isSessionValid() || !isOpenIdValid()) return false;
  // Comparing an optional with a literal is false when the optional is empty, so a missing type
  // matches neither word and is refused below.
  const bool pk = type == "pk", brag = type == "brag";
  // Both routes dereference receiver, and the page route also type, so this check has to come
  // before them.
  if (!receiver || receiver->empty() || (!pk && !brag)) {
    parameterAlert("挑战炫耀", "receiver must not be empty and type must be \"pk\" or \"brag\"");
    return false;
  }
  if (OpenApi::morviVersion() < 4) {
    const Params page = pageForm("AppChallenge", *this,
                                 {{"receiver", *receiver},
                                  {"type", *type},
                                  {"img", orEmpty(imageURL)},
                                  {"msg", trim(message)},
                                  {"source", orEmpty(source)}});
    return openDialogPage(page, pk ? "发送挑战" : "向TA炫耀");
  }
  const TransferDict app = appForm(*this, {{"receiver", platform::PlistValue(*receiver)},
                                           {"typeid", platform::PlistValue(pk ? "53" : "52")},
                                           {"picurl", platform::PlistValue(orEmpty(imageURL))},
                                           {"sendmsg", platform::PlistValue(trim(message))},
                                           {"app_custom", platform::PlistValue(orEmpty(source))}});
  return OpenApi::sendCommandToMorvi("AppChallenge", app);
}

// Unlike sendChallenge, this accepts a missing receiver and passes it on as an empty string. Only
// the type is checked, and it must be exactly "request" or "freegift".
bool VornexOAuth::sendGiftRequest(const std::optional<std::string>& receiver, const std::optional<std::string>& exclude,
                                  const std::optional<std::string>& specified, int64_t only,
                                  const std::optional<std::string>& type, const std::optional<std::string>& title,
                                  const std::optional<std::string>& message, const std::optional<std::string>& imageURL,
                                  const std::optional<std::string>& source) {
  if (!isSessionValid() || !isOpenIdValid()) return false;
  const bool request = type == "request", freegift = type == "freegift";
  if (!request && !freegift) {
    parameterAlert("请求/赠送礼物", "type must be \"request\" or \"freegift\"");
    return false;
  }
  if (OpenApi::morviVersion() < 4) {
    const Params page = pageForm("AppGiftRequest", *this,
                                 {{"receiver", orEmpty(receiver)},
                                  {"type", *type},
                                  {"title", orEmpty(title)},
                                  {"img", orEmpty(imageURL)},
                                  {"msg", trim(message)},
                                  {"source", orEmpty(source)},
                                  {"exclude", orEmpty(exclude)},
                                  {"specified", orEmpty(specified)},
                                  {"only", std::to_string(only)}});
    return openDialogPage(page, request ? "请求礼物" : "赠送礼物");
  }
  const TransferDict app = appForm(*this, {{"receiver", platform::PlistValue(orEmpty(receiver))},
                                           {"typeid", platform::PlistValue(request ? "50" : "1")},
                                           {"title", platform::PlistValue(orEmpty(title))},
                                           {"picurl", platform::PlistValue(orEmpty(imageURL))},
                                           {"sendmsg", platform::PlistValue(trim(message))},
                                           {"app_custom", platform::PlistValue(orEmpty(source))},
                                           {"exclude", platform::PlistValue(orEmpty(exclude))},
                                           {"specified", platform::PlistValue(orEmpty(specified))},
                                           {"only", platform::PlistValue(only)}});
  return OpenApi::sendCommandToMorvi("AppGiftRequest", app);
}

// Cancels at most one request, the first found whose user data matches, even if several share it.
// Returns false when none does.
bool VornexOAuth::cancel(const std::any& userData) {
  for (auto it = apiRequests_.begin(); it != apiRequests_.end(); ++it) {
    if (!sameUserData(it->second->userData(), userData)) continue;
    auto call = it->second;
    // The erase invalidates the iterator, so the call is copied out first and the loop is left
    // straight after. Erasing before cancel also means a reply raised by the cancel finds no
    // entry.
    apiRequests_.erase(it);
    call->cancel();
    return true;
  }
  return false;
}

// Closes the editor 100 ms later instead of at once, and returns true without waiting. Each call
// takes a new number from closeTimer_, and a delayed task runs only if its number is still
// current. With calls at 0 and 50 ms, the task at 100 ms finds 2 instead of 1 and does nothing;
// the one at 150 ms closes.
bool VornexOAuth::didCancelled(int32_t) {
  const uint64_t generation = ++closeTimer_;
  std::weak_ptr<VornexOAuth> weak = weak_from_this();
  platform::DispatchQueue::main()->after(std::chrono::milliseconds(100), [weak, generation] {
    auto s = weak.lock();
    if (s && s->closeTimer_ == generation) s->onTimerCloseVkpWindow();
  });
  return true;
}

void VornexOAuth::onTimerCloseVkpWindow() {
  // Advancing the counter here voids any delayed close still waiting, so the window is not closed
  // a second time by it.
  ++closeTimer_;
  // The local copy keeps the kit alive through the delegate call, even if the delegate's code
  // makes the session let go of it.
  auto kit = uiKit_;
  if (auto d = sessionDelegate(); d && d->doCloseViewController) {
    // The delegate is told before the kit closes and receives the editor's controller, or null
    // when no kit was ever created.
    d->doCloseViewController(*this, kit ? kit->editorViewController() : nullptr);
  }
  if (kit) kit->doClose();
}

}  // namespace openplatform
