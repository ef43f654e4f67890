/*
 * Sends messages to the messenger by turning each into a URL and opening it, and turns the URLs
 * the messenger opens this app with back into messages or delegate calls. Outgoing requests and
 * responses are wrapped in a JyApiMessage whose type number says what it is for, then pass the
 * ordered checks of sendMessage. Incoming URLs go through JyApi::handleOpenURL, and JyApiInterface
 * dispatches on the type of the result. Scheme, app name and ids live in the JyApiDatastore
 * singleton, so registerPluginWithId has to run before an ordinary send; without a scheme
 * sendMessage answers 6.
 */
#include "bridges/messenger/JyApi.h"

#include <iterator>

#include "bridges/messenger/JyApiConverter.h"
#include "bridges/messenger/JyApiDatastore.h"
#include "bridges/messenger/JyApiTask.h"
#include "bridges/messenger/JyWebViewKit.h"
#include "platform/app/AppResources.h"
#include "platform/device/BundleInfo.h"
#include "platform/fs/AppFolders.h"
#include "platform/text/Utf8.h"

namespace jyapi {
namespace {

// The bundle's resources are small pictures and texts.
constexpr size_t kMaxResourceBytes = 16u << 20;

// None both when the bundle has no such resource and when it cannot be read within
// kMaxResourceBytes, so callers need one test only.
std::optional<Bytes> resourceBytes(const std::string& name) {
  auto path = platform::AppResources::pathForResource(name);
  if (!path) return std::nullopt;
  auto bytes = platform::readFile(*path, kMaxResourceBytes);
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

// Counts UTF-16 units, not bytes, and takes absent text as 0, which lets a missing title or
// description pass the length limits.
size_t units(const Text& t) { return t ? platform::utf16Length(*t) : 0; }

int webShare(const JyApiMessage& m) { return JyWebViewKit::instance().openWebJyShare(m); }

}  // namespace

void JyApi::registerReZevudivOpenId(const Text& openId) { JyApiDatastore::instance().openId = openId; }
void JyApi::registerReZevudivAppId(const Text& appId) { JyApiDatastore::instance().appId = appId; }

// Collects the bundle's identity and icons, then stores them with the scheme. That scheme becomes
// the callback_name of outgoing URLs, and the display name kept as appName travels as
// thirdAppDisplayName.
void JyApi::registerPluginWithId(const std::string& id) {
  const auto info = platform::Bundle::main();
  auto meta = std::make_shared<JyPluginMetadata>();
  meta->scheme = id;
  meta->bundleIdentifier = info.identifier;
  meta->version = info.version;
  meta->displayName = info.displayName;
  JyApiDatastore::instance().appName = info.displayName;

  std::vector<std::string> icons;
  // The icon list wins; the single icon entry counts only when the list is absent or empty.
  if (info.iconFiles && !info.iconFiles->empty()) icons = *info.iconFiles;
  else if (info.iconFile && !info.iconFile->empty()) icons = {*info.iconFile};
  for (const auto& entry : icons) {
    // Counts icons actually stored, so entries skipped below do not use up one of the two places.
    if (meta->iconFiles.size() >= 2) break;
    const size_t dot = entry.find('.');
    if (entry.empty() || dot == std::string::npos) continue;
    // The extension ends at a second dot: "Icon.png" gives "Icon" and "png", while "a.b.c" gives
    // "a" and "b" and looks up "a.b". The icon is still stored under the whole entry.
    const size_t dot2 = entry.find('.', dot + 1);
    const std::string name = entry.substr(0, dot);
    const std::string ext = entry.substr(dot + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot - 1);
    if (name.empty() || ext.empty()) continue;
    auto bytes = resourceBytes(name + "." + ext);
    if (bytes && !bytes->empty()) meta->iconFiles.emplace(entry, std::move(*bytes));
  }
  // Last resort when no listed icon could be loaded; if this one is missing too, the metadata is
  // registered without icons.
  if (meta->iconFiles.empty())
    if (auto bytes = resourceBytes("icon.png"); bytes && !bytes->empty()) meta->iconFiles.emplace("icon.png", *bytes);

  JyApiDatastore::instance().registerWithMetadata(meta);
  JyApiDatastore::instance().scheme = id;
}

// Reports the first failing rule in the log and returns false. Only link objects can pass, but the
// title and description limits are tested before the object's kind, so another kind may be refused
// for its length first.
bool JyApi::checkJyApiURLMessage(const std::shared_ptr<JyApiMessage>& m) {
  if (!m) return false;
  auto fail = [](const char* why) {
    JYAPI_LOG("%s", why);
    return false;
  };
  const auto* o = m->object.get();
  if (!o) return fail("param error: object is nil");
  if (units(o->title) > 128) return fail("param error: title is too long");
  if (units(o->description) > 512) return fail("param error: description is too long");
  const auto* link = dynamic_cast<const JyApiURLObject*>(o);
  // Exactly 1048576 bytes still passes, as does an absent preview.
  if (link && link->previewImageData && link->previewImageData->size() > 1048576)
    return fail("param error: preview image data is too big");
  if (!o->title || o->title->empty()) return fail("param error: title is nil");
  if (!link || !link->url || link->url->absoluteString().empty()) return fail("param error: url is nil");
  // The same bound as the converter's kMaxUrl: 1024 units pass, 1025 do not.
  if (platform::utf16Length(link->url->absoluteString()) >= 1025) return fail("param error: url is too long");
  return true;
}

// The result is 0 once the URL was opened, 7 when the send was postponed for a preview download,
// -1 when opening failed, and otherwise the code of the first check that failed. The order of
// checks decides which code a caller sees: a message without an object yields 4 only if the
// messenger is usable, a scheme is registered and the type is allowed.
int JyApi::sendMessage(const std::shared_ptr<JyApiMessage>& m) {
  if (!m) return 4;
  const auto o = m->object;
  const bool isLink = dynamic_cast<const JyApiURLObject*>(o.get()) != nullptr;
  // 1. Web-presence chat skips everything else.
  if (isKindOf<JyApiHwqObject>(o.get())) {
    if (isJySupportApiForHwq()) {
      if (JyOpenApiUtility::openURL(JyApiMessageUtil::URLWithMessage(m)) == 0) return 0;
    }
    // Reached when the chat interface is missing or the chat URL did not open: the user is sent to
    // the install page, and the caller gets 2 whether or not that page opens.
    JyOpenApiUtility::openURL(platform::Url::parse(getJyInstallURL()));
    return 2;
  }
  // 2-4. What the installed messenger takes.
  if (!isJyInstalled()) return isLink ? webShare(*m) : 1;
  // Payment has its own scheme and is judged by the wallet test alone; the other kinds need the
  // general interface. Links fall back to the web share page where other objects get a refusal.
  if (isExactly<JyApiPayObject>(o.get())) {
    if (!isJySupportApiForWallet()) return 2;
  } else if (!isJySupportApi()) {
    return isLink ? webShare(*m) : 2;
  }
  // 5-7.
  if (!JyApiDatastore::instance().scheme) return 6;
  if (m->type != 2 && m->type != 4 && m->type != 5 && m->type != 7) {
    JYAPI_LOG("parame error: illegal message type");
    return 3;
  }
  if (!o) {
    JYAPI_LOG("param error: nil object");
    return 4;
  }
  // 8. Social space takes link objects only.
  if (m->type == 7) {
    // Text and images get codes of their own, 10000 and 10001, which lie outside the 1 to 6 range
    // that JyApiInterface::shareHandedOver counts as refusals.
    if (!isLink) {
      JYAPI_LOG("param error:morvi not support type");
      if (isExactly<JyApiTextObject>(o.get())) return 10000;
      if (isExactly<JyApiImageObject>(o.get())) return 10001;
      return 2;
    }
    if (!isJySupportMorviShare()) return webShare(*m);
  }
  // 9.
  const bool accepted = isExactly<JyApiTextObject>(o.get()) || isExactly<JyApiExtendObject>(o.get()) ||
                        isExactly<JyApiImageObject>(o.get()) || isLink || isKindOf<JyApiCommonContentObject>(o.get()) ||
                        isKindOf<JyApiPayObject>(o.get());
  if (!accepted) {
    JYAPI_LOG("param error: illegal object type");
    return 5;
  }
  // 10. A preview given by address is fetched first.
  if (isLink) {
    if (!checkJyApiURLMessage(m)) return 5;
    const auto* link = static_cast<const JyApiURLObject*>(o.get());
    // Needs a preview address, no preview bytes yet and a message not already tied to a task. The
    // last condition keeps a message that belongs to a task from being queued for download again.
    if (!m->isAssociatedWithTask() && link->previewImageURL &&
        (!link->previewImageData || link->previewImageData->empty())) {
      JyApiTaskDownloadURLObjectPreviewData::make(m)->postOnMainThread();
      return 7;
    }
  }
  // 11-12.
  OptUrl url;
  {
    // The converter reads this object's cflag through CurrentShareObject::get while it builds the
    // query, so the guard must live across the call; the block ends it before the URL is opened.
    CurrentShareObject current(o);
    url = JyApiMessageUtil::URLWithMessage(m);
  }
  if (!url) {
    JYAPI_LOG("param error: illegal object param");
    return 5;
  }
  return JyOpenApiUtility::openURL(url) == 0 ? 0 : -1;
}

std::shared_ptr<JyApiMessage> JyApi::handleOpenURL(const OptUrl& url, const std::optional<std::string>& source,
                                                   const std::optional<std::string>&) {
  if (!url) return nullptr;
  // A known opener other than the messenger is refused only for the two messenger hosts. Its other
  // URLs still go on to be decoded, and with no source given the test does not run.
  if (source && *source != JyApiSettings::current().messengerBundleId) {
    auto d = JyApiURLDecoder::decoderWithUrl(url);
    if (d && (d->host == "request_from_jy" || d->host == "response_from_jy")) return nullptr;
  }
  return JyApiMessageUtil::messageWithURL(url);
}

std::optional<std::vector<std::shared_ptr<JyApiAdItem>>> JyApi::getAdItemArray() {
  return JyApiDatastore::instance().getAdItemArray();
}

void JyApi::getJyUinOnlineStatues(const std::vector<std::string>& uins, std::weak_ptr<JyApiInterfaceDelegate> d) {
  JyApiTaskGetJyUinOnlineStatues::make(uins, std::move(d))->postOnMainThread();
}

bool JyApi::isJyInstalled() { return JyOpenApiUtility::canOpenURL("ruz://"); }
bool JyApi::isJySupportMorviShare() { return JyOpenApiUtility::canOpenURL("mjyopensdkapiV2://"); }
bool JyApi::isJySupportApi() { return JyOpenApiUtility::canOpenURL("mjyapi://"); }
bool JyApi::isJySupportApiForWallet() { return JyOpenApiUtility::canOpenURL("mjyapiwallet://"); }
bool JyApi::isJySupportApiForHwq() { return JyOpenApiUtility::canOpenURL("mjyhwq://"); }
std::string JyApi::getJyInstallURL() { return JyApiSettings::current().installUrl; }

bool JyApi::openJyApp() {
  const std::string text = "ruz://sourceScheme=" + JyApiDatastore::instance().scheme.value_or("");
  return JyOpenApiUtility::openURL(platform::Url::parse(text)) == 0;
}

void JyApi::resetForTesting() {
  JyApiDatastore::resetForTesting();
  JyWebViewKit::resetForTesting();
  JyApiTask::resetForTesting();
}

// ---- JyApiInterface ----

void JyApiInterface::showMessageRequestFromJy(const std::shared_ptr<JyApiObject>& o, const JyApiInterfaceDelegate* d) {
  if (d && d->onReq) d->onReq(ShowMessageFromJyReq::reqWithContent(o));
}

void JyApiInterface::getMessageRequestFromJy(const JyApiInterfaceDelegate* d) {
  if (d && d->onReq) d->onReq(GetMessageFromJyReq::req());
}

// Delivers the messenger's answer to an earlier send. True means the object was a result, even if
// no delegate or onResp slot was there to receive it.
bool JyApiInterface::responseToSendMessageToJy(const std::shared_ptr<JyApiObject>& o, const JyApiInterfaceDelegate* d) {
  if (!isExactly<JyApiResultObject>(o.get())) return false;
  const auto& r = static_cast<const JyApiResultObject&>(*o);
  if (d && d->onResp) d->onResp(SendMessageToJyResp::respWithResult(r.error, r.errorDescription, r.extendInfo));
  return true;
}

// Types 1, 3 and 6 end at the delegate; types 2, 4 and 5 are sent on through sendMessage, where
// only 0 counts as handled, so a postponed preview (7) reads as false.
bool JyApiInterface::handleOpenURL(const OptUrl& url, const JyApiInterfaceDelegate* d,
                                   const std::optional<std::string>& source) {
  auto m = JyApi::handleOpenURL(url, source);
  if (!m) return false;
  switch (m->type) {
    case 1: showMessageRequestFromJy(m->object, d); return true;
    case 2: return responseToShowMessageFromJy(m) == 0;
    case 3: getMessageRequestFromJy(d); return true;
    case 4: return responseToGetMessageFromJy(m) == 0;
    case 5: return SendMessageToJyRequest(m) == 0;
    case 6: return responseToSendMessageToJy(m->object, d);
    default: return false;
  }
}

// Type 5 marks a chat share, which the converter writes as shareType 0; the social-space variant
// below uses 7, written as shareType 1.
int JyApiInterface::sendMessageToJyWithReq(const std::shared_ptr<JyBaseReq>& req) {
  if (!isExactly<SendMessageToJyReq>(req.get())) return -1;
  return SendMessageToJyRequest(JyApiMessage::messageWithObject(static_cast<SendMessageToJyReq&>(*req).message, 5));
}

int JyApiInterface::sendMessageToJyMorviWithReq(const std::shared_ptr<JyBaseReq>& req) {
  if (!isExactly<SendMessageToJyReq>(req.get())) return -1;
  return SendMessageToJyRequest(JyApiMessage::messageWithObject(static_cast<SendMessageToJyReq&>(*req).message, 7));
}

// The type number is tested first and the exact class afterwards in the callee; a mismatch in
// either gives -1.
int JyApiInterface::sendReq(const std::shared_ptr<JyBaseReq>& req) {
  if (!req || req->type != 1) return -1;
  return sendMessageToJyWithReq(req);
}

int JyApiInterface::SendReqToMorvi(const std::shared_ptr<JyBaseReq>& req) {
  if (!req || req->type != 1) return -1;
  return sendMessageToJyMorviWithReq(req);
}

// Type 4 makes the converter tag the URL with messagetype "responsefromapp", which sets an answer
// apart from a fresh share.
int JyApiInterface::sendGetMessageFromJyResp(const std::shared_ptr<JyBaseResp>& resp) {
  if (!isExactly<GetMessageFromJyResp>(resp.get())) return -1;
  return responseToGetMessageFromJy(
      JyApiMessage::messageWithObject(static_cast<GetMessageFromJyResp&>(*resp).message, 4));
}

int JyApiInterface::sendShowMessageFromJyResp(const std::shared_ptr<JyBaseResp>& resp) {
  if (!isExactly<ShowMessageFromJyResp>(resp.get())) return -1;
  auto r = std::make_shared<JyApiResultObject>();
  r->error = resp->result;
  r->errorDescription = resp->errorDescription;
  return responseToShowMessageFromJy(JyApiMessage::messageWithObject(r, 2));
}

// Type 0 answers a show request and type 1 a get request. Each callee tests the class again before
// its static_cast.
int JyApiInterface::sendResp(const std::shared_ptr<JyBaseResp>& resp) {
  if (!resp) return -1;
  if (resp->type == 0) return sendShowMessageFromJyResp(resp);
  if (resp->type == 1) return sendGetMessageFromJyResp(resp);
  return -1;
}

}  // namespace jyapi
