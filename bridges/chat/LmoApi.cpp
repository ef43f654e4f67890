/*
 * Runs the bridge to the chat app around one shared BridgeState. registerApp must come first,
 * since it stores the app id from which outgoing URLs are built and against which incoming ones
 * are matched. Going out, packReq and packResp leave a record for the chat app and return the URL
 * that announces it, while pay, and auth on newer systems, put everything in the URL. Coming in,
 * handleOpenURL tries the authorisation and payment forms, then reads a record and hands it to the
 * delegate. LrzApiRegister maintains this app's entry on the shared registration pasteboard.
 */
#include "bridges/chat/LmoApi.h"

#include "bridges/chat/AppCommunicate.h"
#include "bridges/chat/LumoApiUtil.h"
#include "platform/app/AppResources.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/FileLock.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/text/Utf8.h"

namespace lumo {
namespace {

using platform::PlistValue;

// Until registerApp has set appId, the URL builders return nothing, so sending fails and no
// incoming URL is recognised.
struct BridgeState {
  Text appId;
  Text conversationAccount;
  Text pendingAuthState;  // the state of the last authorisation request sent
  std::string installUrl = "https://apps.example.com/app/lumo";
};

// A function-local static is built on first use, so code running during static initialisation can
// call the bridge too.
BridgeState& state() {
  static BridgeState s;
  return s;
}

constexpr size_t kMaxIconBytes = 10 * 1024 * 1024;
// Counted in UTF-16 units, not bytes.
constexpr size_t kMaxDescription = 1024;

bool nonEmpty(const Text& t) { return t && !t->empty(); }

std::string escapeArgument(const std::string& text) { return platform::percentEncode(text, ""); }

std::string queryOf(const platform::Url& url) { return url.query().value_or(""); }

// Keeps absent and empty apart: "code=" gives an empty text, no "code" at all gives no value.
Text param(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// Accepts a missing URL, so a failed pack or an unset app id turns into a plain false in the
// callers.
bool openText(const Text& url) { return url && openUrlText(*url); }

// Whole seconds since the epoch as decimal text; as an unsigned 32-bit number this lasts until the
// year 2106.
std::string nowText() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count();
  return std::to_string(static_cast<uint32_t>(seconds));
}

}  // namespace

// ---- LmoApi ----

bool LmoApi::registerApp(const Text& appId) { return registerApp(appId, std::nullopt); }

bool LmoApi::registerApp(const Text& appId, const Text& description) {
  if (!appId) return false;
  // Stored before the pasteboard is touched, so the URL calls work with this id even when the
  // registration below returns false.
  state().appId = appId;
  return LrzApiRegister::registerApp(appId, description);
}

bool LmoApi::isLmoAppInstalled() {
  auto url = LumoApiUtil::getLumoUrl(state().appId);
  return url && canOpenUrlText(*url);
}

// Probes a fixed address, so unlike isLmoAppInstalled it gives an answer before any app id is
// registered.
bool LmoApi::isLmoAppSupportApi() { return LumoApiUtil::isLmoAppSupportApi(); }

std::string LmoApi::getLmoAppInstallUrl() { return state().installUrl; }

void LmoApi::setLmoAppInstallUrl(std::string url) { state().installUrl = std::move(url); }

bool LmoApi::openLmoApp() {
  // Opening the chat app afresh ends the earlier conversation, so a later record must not name its
  // account.
  state().conversationAccount.reset();
  return openText(LumoApiUtil::getLumoUrl(state().appId));
}

// Splits at "&" and then at the first "=": "a=1&b=x=y&c" gives a -> "1" and b -> "x=y". A repeated
// key keeps its last value, and values stay percent-encoded.
std::map<std::string, std::string> LmoApi::parseURLParams(const Text& query) {
  std::map<std::string, std::string> out;
  if (!query) return out;
  std::string_view rest = *query;
  for (;;) {
    const size_t amp = rest.find('&');
    // Without a further "&", amp is npos and substr takes the whole remainder as the last piece.
    const std::string_view piece = rest.substr(0, amp);
    const size_t eq = piece.find('=');
    // A piece without "=" names no value: skipped.
    if (eq != std::string_view::npos)
      out.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever on the last piece.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The result tells whether the URL has the authorisation form, not whether authorisation
// succeeded: a refused or unusable answer is still delivered and returns true, which stops
// handleOpenURL from trying other readings. A missing delegate only skips the delivery.
bool LmoApi::handleAuthOpenUrl(const platform::Url& url, const LmoApiDelegate* delegate) {
  const Text& appId = state().appId;
  if (!appId || !url.absoluteString().starts_with(*appId + "://oauth")) return false;
  const auto params = parseURLParams(queryOf(url));
  auto resp = std::make_shared<SendAuthResp>();
  const Text code = param(params, "code");
  resp->errStr = param(params, "reason");
  resp->state = param(params, "state");
  resp->lang = param(params, "lang");
  resp->country = param(params, "country");
  // Only the answer to our own request counts: any app can open our scheme.
  Text& pending = state().pendingAuthState;
  // The chat app may hand the state back escaped as it travelled, or as it stood.
  const std::string answered = resp->state.value_or("");
  // With "a b" sent, both "a b" and "a%20b" match. With no request outstanding nothing matches.
  const bool ours = pending && (answered == *pending || platform::percentDecode(answered) == *pending);
  // The order decides the error: a missing code or a foreign state is reported as the common error
  // before the text of the code is looked at, so "authdeny" counts as a refusal only in answer to
  // our own request.
  if (!code) {
    resp->errCode = kLmoErrCodeCommon;
  } else if (!ours) {
    resp->errCode = kLmoErrCodeCommon;
  } else if (*code == "authdeny") {
    resp->errCode = kLmoErrCodeAuthDeny;
  } else {
    resp->errCode = kLmoErrCodeSuccess;
    resp->code = code;
  }
  // A state is good for one answer, so the same URL opened twice yields a code only once; an
  // answer without a code leaves the request waiting. Clearing comes before the callback, because
  // a delegate that starts a new authorisation there would otherwise have its fresh state wiped.
  if (ours && code) pending.reset();
  if (delegate && delegate->onResp) delegate->onResp(resp);
  return true;
}

bool LmoApi::handlePayOpenUrl(const platform::Url& url, const LmoApiDelegate* delegate) {
  const Text& appId = state().appId;
  if (!appId) return false;
  const std::string prefix = *appId + "://pay/";
  const std::string& text = url.absoluteString();
  if (!text.starts_with(prefix) || text.size() <= prefix.size()) return false;
  const auto params = parseURLParams(queryOf(url));
  auto resp = std::make_shared<PayResp>();
  resp->returnKey = param(params, "returnKey");
  const Text ret = param(params, "ret");
  const auto code = ret ? parseDecimal(*ret) : std::nullopt;
  // The range check precedes the narrowing cast: "ret=0" gives 0, while "ret=3000000000" is too
  // large and gives -1 instead of a wrapped number.
  resp->errCode = (code && *code >= INT32_MIN && *code <= INT32_MAX) ? static_cast<int32_t>(*code) : kLmoErrCodeCommon;
  resp->errStr = param(params, "notifyStr");
  if (delegate && delegate->onResp) delegate->onResp(resp);
  return true;
}

bool LmoApi::handleOpenURL(const platform::Url& url, const LmoApiDelegate* delegate) {
  if (!delegate) return false;
  // The two specific forms go first because isAppOpenUrl below accepts every URL with this app's
  // scheme and would send them to the pasteboard path.
  if (handleAuthOpenUrl(url, delegate)) return true;
  if (handlePayOpenUrl(url, delegate)) return true;
  const Text& appId = state().appId;
  if (!LumoApiUtil::isAppOpenUrl(url.absoluteString(), appId)) return false;
  auto record = AppCommunicate::appCommunicateDataForAppID(appId);
  if (!record) return false;
  // Set before the delegate runs, so that an answer sent from inside onReq already carries this
  // account.
  state().conversationAccount = record->conversationAccount;
  // The command number picks the expected class and the cast confirms it; a record that does not
  // decode to that class returns false. An empty delegate slot still counts as handled.
  switch (record->command()) {
    case kCommandMediaMessage: {
      auto req = std::dynamic_pointer_cast<ShowMessageFromLmoReq>(record->DataToReq());
      if (!req) return false;
      if (delegate->onReq) delegate->onReq(req);
      return true;
    }
    case kCommandGetMessage: {
      auto req = std::dynamic_pointer_cast<GetMessageFromLmoReq>(record->DataToReq());
      if (!req) return false;
      if (delegate->onReq) delegate->onReq(req);
      return true;
    }
    case kCommandLaunch: {
      auto req = std::dynamic_pointer_cast<LaunchFromLmoReq>(record->DataToReq());
      if (!req) return false;
      if (delegate->onReq) delegate->onReq(req);
      return true;
    }
    case kCommandSendMessageRespWithLang:
    case kCommandSendMessageResp: {
      auto resp = std::dynamic_pointer_cast<SendMessageToLmoResp>(record->DataToResp());
      if (!resp) return false;
      if (delegate->onResp) delegate->onResp(resp);
      return true;
    }
    case kCommandAuthResp: {
      auto resp = std::dynamic_pointer_cast<SendAuthResp>(record->DataToResp());
      if (!resp) return false;
      if (delegate->onResp) delegate->onResp(resp);
      return true;
    }
    // A record with another command is consumed without being delivered to anyone.
    default: return true;
  }
}

Text LmoApi::packReq(const BaseReq* req) {
  if (!req) return std::nullopt;
  AppCommunicateData record;
  record.result = 1;
  record.returnFromApp = false;
  record.conversationAccount = state().conversationAccount;
  if (!record.ReqToData(*req)) return std::nullopt;
  if (!AppCommunicate::setAppCommunicateData(&record, state().appId)) return std::nullopt;
  // Cleared only once the record is stored, so a failed attempt keeps the account for another try;
  // after success the next record starts without one.
  state().conversationAccount.reset();
  // handleAuthOpenUrl compares the coming answer with this, so a newer authorisation request
  // replaces the one still waiting.
  if (auto* a = dynamic_cast<const SendAuthReq*>(req)) state().pendingAuthState = a->state.value_or("");
  return LumoApiUtil::getLumoUrl(state().appId, std::string("sendreq/?"));
}

Text LmoApi::packResp(const BaseResp* resp) {
  if (!resp) return std::nullopt;
  AppCommunicateData record;
  record.returnFromApp = true;
  // The answer's error code travels as the record's result, outside what RespToData packs.
  record.result = resp->errCode;
  record.conversationAccount = state().conversationAccount;
  if (!record.RespToData(*resp)) return std::nullopt;
  if (!AppCommunicate::setAppCommunicateData(&record, state().appId)) return std::nullopt;
  state().conversationAccount.reset();
  return LumoApiUtil::getLumoUrl(state().appId, std::string("sendresp/?"));
}

// From system version 7 the request is carried by the URL and needs a scope; before that it goes
// as a record, and packReq remembers the state itself.
bool LmoApi::auth(const SendAuthReq* req) {
  if (!req) return false;
  Text url;
  if (LumoApiUtil::isiOS7plus()) {
    if (!nonEmpty(req->scope)) return false;
    const std::string sent = req->state.value_or("");
    state().conversationAccount.reset();
    url = LumoApiUtil::getLumoUrl(state().appId,
                                  "auth/?scope=" + escapeArgument(*req->scope) + "&state=" + escapeArgument(sent));
    // Remembered unescaped and before the URL is opened, so the answer finds it in place. If no
    // app id is set there is no URL and the earlier state stays.
    if (url) state().pendingAuthState = sent;
  } else {
    url = packReq(req);
  }
  return openText(url);
}

bool LmoApi::pay(const PayReq* req) {
  // All five texts must be present and not empty; timeStamp is not tested, so an unset one is sent
  // as 0.
  if (!req || !nonEmpty(req->package) || !nonEmpty(req->partnerId) || !nonEmpty(req->prepayId) ||
      !nonEmpty(req->sign) || !nonEmpty(req->nonceStr)) {
    return false;
  }
  const std::string text =
      "pay/?nonceStr=" + escapeArgument(*req->nonceStr) + "&package=" + escapeArgument(*req->package) +
      "&partnerId=" + escapeArgument(*req->partnerId) + "&prepayId=" + escapeArgument(*req->prepayId) +
      "&timeStamp=" + std::to_string(req->timeStamp) + "&sign=" + escapeArgument(*req->sign) + "&signType=SHA1";
  state().conversationAccount.reset();
  return openText(LumoApiUtil::getLumoUrl(state().appId, text));
}

// The record is written before the URL is opened, so if opening fails it stays on the pasteboard
// and the conversation account is already used up.
bool LmoApi::sendReq(const BaseReq* req) { return req && openText(packReq(req)); }

bool LmoApi::sendResp(const BaseResp* resp) { return resp && openText(packResp(resp)); }

// Serves only authorisation and payment, by the object's actual class; any other request, or none,
// returns false without sending.
bool LmoApi::safeSendReq(const BaseReq* req) {
  if (auto* a = dynamic_cast<const SendAuthReq*>(req)) return auth(a);
  if (auto* p = dynamic_cast<const PayReq*>(req)) return pay(p);
  return false;
}

// A reference to the live state: copy it if the value must outlast a later registerApp or
// resetForTesting.
const Text& LmoApi::registeredAppId() { return state().appId; }

const Text& LmoApi::conversationAccount() { return state().conversationAccount; }

void LmoApi::resetForTesting() { state() = BridgeState{}; }

// ---- LrzApiRegister ----

std::optional<Dictionary> LrzApiRegister::getRegisterDictionary(const std::shared_ptr<platform::Pasteboard>& board) {
  if (!board) return std::nullopt;
  auto root = LumoApiUtil::propertyListFromData(board->dataForPasteboardType("content"));
  // Content that is no property list, or has something other than a dictionary at its root, counts
  // as no registration at all.
  if (!root || !root->dictionary()) return std::nullopt;
  return *root->dictionary();
}

Text LrzApiRegister::getIconString() {
  const platform::BundleInfo info = platform::Bundle::main();
  const bool twoX = LumoApiUtil::is2xScreen();
  const std::string fallback = twoX ? "Icon@2x.png" : "Icon.png";
  std::string name = fallback;
  if (info.iconFiles) {
    const auto& files = *info.iconFiles;
    if (!files.empty()) {
      name = files.back();
      for (const auto& f : files) {
        if ((f.find("@2x") != std::string::npos) == twoX) {
          name = f;
          break;
        }
      }
    }
  } else if (info.iconFile) {
    name = *info.iconFile;
  }
  return platform::AppResources::resourcePath().string() + "/" + name;
}

std::optional<Dictionary> LrzApiRegister::buildAppDictionary(const Text& appId,
                                                             const std::optional<Dictionary>& oldAppDictionary) {
  if (!appId) return std::nullopt;
  const platform::BundleInfo info = platform::Bundle::main();
  Dictionary entry;
  Bytes icon;
  if (auto path = getIconString()) icon = platform::readFile(*path, kMaxIconBytes);
  // A second try with the plain icon when the chosen file gave no bytes. If this fails too, the
  // entry is made without "appIcon".
  if (!icon) icon = platform::readFile(platform::AppResources::resourcePath() / "Icon.png", kMaxIconBytes);
  if (icon) entry.emplace("appIcon", PlistValue(std::move(*icon)));
  if (info.identifier) entry.emplace("appIdentifier", PlistValue(*info.identifier));
  // An empty display name counts as none and falls back to the bundle name.
  if (nonEmpty(info.displayName)) {
    entry.emplace("appName", PlistValue(*info.displayName));
  } else if (info.name) {
    entry.emplace("appName", PlistValue(*info.name));
  }
  const std::string now = nowText();
  // Points into the caller's old entry and is copied below, while that entry is still alive.
  const PlistValue* first = nullptr;
  if (oldAppDictionary) {
    if (auto it = oldAppDictionary->find("firstLaunchTime"); it != oldAppDictionary->end()) first = &it->second;
  }
  // Carried over from the old entry so that registering again does not move it; on a first
  // registration both times are the same.
  entry.emplace("firstLaunchTime", first ? *first : PlistValue(now));
  entry.emplace("laststLaunchTime", PlistValue(now));
  entry.emplace("appID", PlistValue(*appId));
  return entry;
}

bool LrzApiRegister::registerApp(const Text& appId) { return registerApp(appId, std::nullopt); }

bool LrzApiRegister::registerApp(const Text& appId, const Text& description) {
  if (!appId) return false;
  auto board = platform::Pasteboard::pasteboardWithName(getRegisterPasteboardName(), true);
  if (!board) return false;
  (void)board->setPersistent(true);  // still serves this run if the mark fails
  // Covers everything from reading the root to writing it back. Without it, two holders could read
  // the same root and the later write would drop the other's entry.
  platform::FileLock lock(platform::AppFolders::shared() / "ChatBridge" / "register.lock");
  if (!lock.held()) return false;
  Dictionary root = getRegisterDictionary(board).value_or(Dictionary{});
  std::optional<Dictionary> old;
  if (auto it = root.find(*appId); it != root.end() && it->second.dictionary()) old = *it->second.dictionary();
  auto entry = buildAppDictionary(appId, old);
  if (!entry) return false;
  // A description of 1024 units is kept; a longer one is left out whole, not cut, and registration
  // still goes on.
  if (description && !description->empty() && platform::utf16Length(*description) <= kMaxDescription) {
    entry->emplace("appDescriptionSDK", PlistValue(*description));
  }
  // Replaces this app's entry completely, so a description stored earlier disappears unless it is
  // passed again.
  root.insert_or_assign(*appId, PlistValue(std::move(*entry)));
  auto bytes = LumoApiUtil::dataFromPropertyList(PlistValue(std::move(root)));
  return bytes && board->setData(*bytes, "content");
}

}  // namespace lumo
