/*
 * Builds a web share page URL from a link message, opens it in a browser, and turns the page's
 * reply URL back into a result message. On the way out, openWebJyShare has setShareParam fill the
 * parameters, then shareToMorvi or shareToFriend adds the page's own ones and makes the URL. On
 * the way back, messageWithSafariUrl accepts only URLs that pass isReplyUrl. Both directions read
 * the app id from JyApiDatastore and the hosts from JyApiSettings, so the app id has to be set
 * before sharing or handling a reply.
 */
#include "bridges/messenger/JyWebViewKit.h"

#include <cmath>

#include "bridges/messenger/JyApiConverter.h"
#include "bridges/messenger/JyApiDatastore.h"
#include "openplatform/net/VkpApiTool.h"
#include "platform/log/SystemLog.h"
#include "platform/text/Ascii.h"
#include "platform/text/Utf8.h"
#include "platform/urls/AppUrls.h"

namespace jyapi {
namespace {

// Without an app id this is just "vornex", so callers rule that case out first; with app id "123"
// it is "vornex123".
std::string replyScheme() { return "vornex" + JyApiDatastore::instance().appId.value_or(""); }

bool isReplyUrl(const OptUrl& url) {
  if (!url) return false;
  auto d = JyApiURLDecoder::decoderWithUrl(url);
  if (!d || !JyApiDatastore::instance().appId) return false;
  return platform::lowercased(d->scheme) == platform::lowercased(replyScheme()) &&
         platform::lowercased(d->host) == platform::lowercased(JyApiSettings::current().authHost);
}

// Runs `work` on the main queue and returns once it ran (in place when already there).
void onMainWaiting(const std::function<void()>& work) {
  auto main = platform::MainQueue::queue();
  // The main queue cannot run the work while its own current job waits for it, so a call from
  // there runs it directly.
  if (main->isCurrent()) {
    work();
    return;
  }
  if (const auto r = main->sync(work); r != platform::SyncResult::Ok)
    platform::systemLog(std::string("JyWebViewKit: ") + std::string(platform::describe(r)));
}

// The reply's "ret" as decimal text: an integral number, or a text that is one.
std::optional<std::string> retText(const platform::Json& v) {
  // Below 1e15 a double holds each whole number exactly and fits int64_t, so the cast loses
  // nothing: 0.0 gives "0", while 1.5 gives nothing and an infinite value is dropped by isfinite.
  if (auto n = v.asNumber(); n && std::isfinite(*n) && std::floor(*n) == *n && std::fabs(*n) < 1e15)
    return std::to_string(static_cast<int64_t>(*n));
  if (auto s = v.asString(); s && !s->empty()) {
    size_t i = (*s)[0] == '-' ? 1 : 0;
    if (i == s->size()) return std::nullopt;
    for (; i < s->size(); ++i)
      if ((*s)[i] < '0' || (*s)[i] > '9') return std::nullopt;
    return *s;
  }
  return std::nullopt;
}

}  // namespace

std::string cutUtf16(std::string_view text, size_t maxUnits) {
  size_t units = 0, i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's UTF-8 length; a four-byte character takes two UTF-16
    // units. With maxUnits 2, an "a" followed by a four-byte emoji stops at "a", because the emoji
    // would bring the count to 3.
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const size_t u = len == 4 ? 2 : 1;
    if (units + u > maxUnits || i + len > text.size()) break;
    units += u;
    i += len;
  }
  return std::string(text.substr(0, i));
}

JyWebViewKit& JyWebViewKit::instance() {
  static JyWebViewKit kit;
  return kit;
}

void JyWebViewKit::resetForTesting() {
  auto& kit = instance();
  if (kit.timer) kit.timer->cancel();
  kit.timer.reset();
  kit.webViewKit.reset();
}

void JyWebViewKit::openWebKit() {
  if (timer) {
    timer->cancel();
    timer.reset();
  }
  // The local copy keeps the window alive through the wait, even if the slot is emptied meanwhile.
  if (auto window = webViewKit) onMainWaiting([&] { window->open(); });
}

bool JyWebViewKit::webViewKitShouldStartLoad(const platform::UrlRequest& request, platform::WebNavigationType) {
  if (!request.url) return true;
  auto d = JyApiURLDecoder::decoderWithUrl(request.url);
  if (!d) return true;
  const std::string scheme = platform::lowercased(d->scheme);
  const auto& store = JyApiDatastore::instance();
  // The reply scheme counts only when an app id is set, the callback scheme only when it is not
  // empty.
  const bool ours = (store.appId && scheme == platform::lowercased(replyScheme())) ||
                    (store.scheme && !store.scheme->empty() && scheme == platform::lowercased(*store.scheme));
  if (!ours || platform::lowercased(d->host) != platform::lowercased(JyApiSettings::current().authHost)) return true;
  auto params = openplatform::dictionaryByParseUrlFromSeparator(request.url->absoluteString(), "?#");
  auto action = params.find("action");
  if (action == params.end() || action->second != "shareToJy") return true;
  if (auto r = params.find("result"); r != params.end() && r->second == "complete")
    if (auto response = params.find("response"); response != params.end()) platform::systemLog(response->second);
  if (auto window = webViewKit) onMainWaiting([&] { window->doClose(); });
  return true;
}

bool JyWebViewKit::canHanleOpenUrlFromSafari(const OptUrl& url) { return isReplyUrl(url); }

std::optional<platform::Json> JyWebViewKit::JSONValue(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto r = platform::Json::parse(*text);
  if (auto* e = std::get_if<platform::Json::ParseError>(&r)) {
    platform::systemLog("-JSONValue failed. Error trace is: " + e->message);
    return std::nullopt;
  }
  return std::get<platform::Json>(std::move(r));
}

std::shared_ptr<JyApiMessage> JyWebViewKit::messageWithSafariUrl(const OptUrl& url) {
  if (!isReplyUrl(url)) return nullptr;
  auto params = openplatform::dictionaryByParseUrlFromSeparator(url->absoluteString(), "?#");
  const auto action = params.find("action");
  if (action == params.end() || (action->second != "shareToJy" && action->second != "share")) return nullptr;
  auto result = std::make_shared<JyApiResultObject>();
  // This stands for a missing or unknown result and for a completed reply whose JSON cannot be
  // used; a cancel or a readable "ret" overwrites it.
  result->error = "-5";
  result->errorDescription = "unknown error";
  const auto r = params.find("result");
  if (r != params.end() && r->second == "cancel") {
    result->error = "-4";
    result->errorDescription = "the user give up the current operation";
  } else if (r != params.end() && r->second == "complete") {
    auto response = params.find("response");
    std::optional<std::string> text;
    if (response != params.end()) {
      text = response->second;
      platform::systemLog(response->second);
    }
    // A reply without a readable "ret" is no success.
    if (auto json = JSONValue(text); json && json->asObject()) {
      const auto& o = *json->asObject();
      auto ret = o.find("ret");
      if (auto code = ret != o.end() ? retText(ret->second) : std::nullopt) {
        // A response of {"ret":0,"msg":"ok"} gives error "0" and description "ok". Without a text
        // "msg" the description is cleared, so "unknown error" does not stay beside a real code.
        result->error = *code;
        auto msg = o.find("msg");
        result->errorDescription = msg != o.end() && msg->second.asString()
                                       ? std::optional<std::string>(*msg->second.asString())
                                       : std::nullopt;
      }
    }
  }
  return JyApiMessage::messageWithObject(result, 6);
}

// The checks come before the first set, so a refused message leaves `param` as it was.
int JyWebViewKit::setShareParam(const JyApiMessage& message, openplatform::Params& param) {
  auto* link = dynamic_cast<const JyApiURLObject*>(message.object.get());
  if (!link) return 1;
  if (!link->title || link->title->empty() || !link->url || link->url->absoluteString().empty()) return 5;
  const auto& store = JyApiDatastore::instance();
  if (!store.appId || store.appId->empty()) return -1;
  std::string title = *link->title;
  // Limits count UTF-16 units: a title of 40 units stays whole, one of 41 is cut to 39, or to 38
  // when a two-unit character would straddle the cut.
  if (platform::utf16Length(title) > 40) title = cutUtf16(title, 39);
  param.set("title", title);
  if (link->description) {
    std::string summary = *link->description;
    if (platform::utf16Length(summary) > 200) summary = cutUtf16(summary, 199);
    param.set("summary", summary);
  }
  param.set("targeturl", link->url->absoluteString());
  if (link->previewImageURL && !link->previewImageURL->absoluteString().empty())
    param.set("imageUrl", link->previewImageURL->absoluteString());
  param.merge(openplatform::VkpApiTool::SDKInfo());
  param.set("appId", *store.appId);
  return 0;
}

// Adds to the caller's `param` and returns an empty text when no URL can be built.
std::string JyWebViewKit::shareToMorvi(const JyApiMessage&, openplatform::Params& param) {
  param.set("page", std::string("mvshare.html"));
  param.set("loginpage", std::string("loginindex.html"));
  param.set("logintype", std::string("morvi"));
  param.set("site", JyApiDatastore::instance().appName.value_or(""));
  return openplatform::VkpApiTool::GetURLWithParam(JyApiSettings::current().shareWebHost + "/api/check2", param)
      .value_or("");
}

std::string JyWebViewKit::shareToFriend(const JyApiMessage&, openplatform::Params& param) {
  param.set("page", std::string("shareindex.html"));
  param.set("style", std::string("9"));
  param.set("site", JyApiDatastore::instance().appName.value_or(""));
  return openplatform::VkpApiTool::GetURLWithParam(JyApiSettings::current().shareWebHost + "/api/check", param)
      .value_or("");
}

bool JyWebViewKit::isNewJyBrowserInstall() { return JyOpenApiUtility::canOpenURL("dizarazeza://"); }
bool JyWebViewKit::isOldJyBrowserInstall() { return JyOpenApiUtility::canOpenURL("didezuvaza://"); }

// Codes from setShareParam pass through unchanged. Here 1 also means an unregistered reply scheme,
// no multitasking or a URL that would not open, so a caller cannot tell these from a message
// without a link object.
int JyWebViewKit::openWebJyShare(const JyApiMessage& message) {
  openplatform::Params param;
  if (int r = setShareParam(message, param); r != 0) return r;
  const std::string page = message.type == 7 ? shareToMorvi(message, param) : shareToFriend(message, param);
  // The page answers on the reply scheme, so nothing is opened unless that scheme is registered.
  if (!openplatform::VkpApiTool::isRegistSchemeInfoPlistFile(replyScheme())) return 1;
  if (!JyApiSettings::current().multitasking) return 1;
  auto openIn = [&](const char* scheme) {
    auto url = platform::Url::parse(std::string(scheme) + "url=" + page);
    return url && platform::AppUrls::openURL(*url) ? 0 : 1;
  };
  // The first browser found decides the result: if it fails to open the page, no other one is
  // tried.
  if (isNewJyBrowserInstall()) return openIn("dizarazeza://");
  if (isOldJyBrowserInstall() && openplatform::VkpApiTool::systemVersion() >= 6) return openIn("didezuvaza://");
  auto url = platform::Url::parse(page);
  if (!url || !platform::AppUrls::canOpenURL(*url)) return 1;
  return platform::AppUrls::openURL(*url) ? 0 : 1;
}

}  // namespace jyapi
