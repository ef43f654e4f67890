/*
 * Exchanges requests and answers with two other apps through a pasteboard and a URL. An outgoing
 * call archives a dictionary, puts it on the general pasteboard or a uniquely named one, records
 * that place in the shared State, and opens a URL that names it. The answer comes in through
 * handleOpenURL, and processMessage reads the dictionary from the recorded place and passes it to
 * the session, the login delegate or the session delegate. registerApp has to run first, because
 * the outgoing URLs and the matching of incoming ones both rest on appSchema.
 */
#include "openplatform/OpenApi.h"

#include <charconv>

#include "openplatform/VornexOAuth.h"
#include "openplatform/net/UrlEscaping.h"
#include "openplatform/net/VkpApiTool.h"
#include "platform/device/BundleInfo.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/text/Ascii.h"
#include "platform/urls/AppUrls.h"

namespace openplatform {
namespace {

using platform::Pasteboard;
using platform::PlistValue;

// Delegates and session are held weakly: the app owns them, and each use locks the pointer and
// copes with it being gone.
struct State {
  // Kept in the letter case it was registered with; comparisons with an incoming scheme lower-case
  // it first. Empty until registerApp.
  std::string appSchema;
  // Where the latest command put its data: a type on the general pasteboard, or the name of a
  // named pasteboard. lastWasGeneral tells which. A sign-on answer clears it; clearParam does not.
  std::optional<std::string> lastPasteboard;
  bool lastWasGeneral = false;
  std::weak_ptr<VornexSessionDelegate> sessionDelegate;
  std::weak_ptr<VornexOAuth> session;
  // The pending single sign-on: set when the messenger app was opened, cleared by its answer.
  bool pending = false;
  std::weak_ptr<VornexLoginDelegate> loginDelegate;
  // Gets the first chance at an incoming URL in handleOpenURL.
  MessageApiHooks hooks;
};

State& state() {
  static State s;
  return s;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Integers come back in decimal, so a number and its text form read alike; other kinds of value
// count as absent.
std::optional<std::string> text(const TransferDict& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto* s = it->second.string()) return *s;
  if (auto i = it->second.int64Value()) return std::to_string(*i);
  return std::nullopt;
}

// The pairs of a URL's query: split at "&" then "="; exactly two parts with a non-empty key.
std::map<std::string, std::string> queryPairs(const platform::Url& url) {
  return url.query() ? dictionaryByParseUrlFromSeparator("?" + *url.query(), "?")
                     : std::map<std::string, std::string>{};
}

// Empty segments are dropped: "/a//b/" gives "a" and "b".
std::vector<std::string> pathSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// At most one callback runs: the message's own slot if it is set, otherwise the general
// responseDidReceived.
void deliverResponse(const std::shared_ptr<VornexSessionDelegate>& d, const APIResponse& response,
                     const std::string& message) {
  if (!d) return;
  if (auto* slot = d->responseSlot(message); slot && *slot) {
    (*slot)(response);
  } else if (d->responseDidReceived) {
    d->responseDidReceived(response, message);
  }
}

std::optional<APIResponse> responseData(const TransferDict& dict) {
  auto it = dict.find(kOPEN_KEY_RESPONSE_DATA);
  if (it == dict.end() || !it->second.data()) return std::nullopt;
  return unarchiveAPIResponse(*it->second.data());
}

}  // namespace

// The pointer leads into this delegate, so it is good only while the delegate is kept alive. Null
// means the message has no slot of its own.
VornexSessionDelegate::Response* VornexSessionDelegate::responseSlot(std::string_view message) {
  if (message == "SendStory") return &sendStoryResponse;
  if (message == "AppInvitation") return &appInvitationResponse;
  if (message == "AppChallenge") return &appChallengeResponse;
  if (message == "AppGiftRequest") return &appGiftRequestResponse;
  return nullptr;
}

// Accepts an integer, a real number or decimal text. Nullopt means no usable value, which
// processMessage replaces with the default lifetime.
std::optional<int64_t> expiresInSeconds(const PlistValue* value) {
  if (!value) return std::nullopt;
  if (auto i = value->int64Value()) return *i;
  if (auto r = value->realValue()) {
    // The first test catches NaN. The bounds lie just inside the 64-bit range, since casting a
    // real number beyond it is undefined.
    if (*r != *r || *r > 9.2e18 || *r < -9.2e18) return std::nullopt;
    return static_cast<int64_t>(*r);
  }
  const std::string* s = value->string();
  if (!s || s->empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  // The whole text has to be the number: "3600" passes, while "3600s" and " 3600" do not.
  if (ec != std::errc() || p != s->data() + s->size()) return std::nullopt;
  return v;
}

bool OpenApi::registerApp(const std::string& appId) {
  state().appSchema = "vornex" + appId;
  return true;
}

// Only weak references are kept, so the caller must hold on to both objects for as long as answers
// are expected.
void OpenApi::registerApp(const std::string& appId, std::weak_ptr<VornexSessionDelegate> delegate,
                          std::weak_ptr<VornexOAuth> session) {
  state().sessionDelegate = std::move(delegate);
  state().session = std::move(session);
  registerApp(appId);
}

// Each object is dropped only if it is still the registered one, so a late call from a replaced
// delegate or session leaves its successor in place. Dropping the session also ends a pending
// sign-on, and an answer that arrives afterwards is ignored.
void OpenApi::unRegisterApp(const std::string&, const VornexSessionDelegate* delegate, const VornexOAuth* session) {
  State& s = state();
  if (delegate && s.sessionDelegate.lock().get() == delegate) s.sessionDelegate.reset();
  if (session && s.session.lock().get() == session) {
    s.session.reset();
    s.loginDelegate.reset();
    s.pending = false;
  }
}

void OpenApi::unRegisterAppSessionDelegate(const VornexSessionDelegate* delegate) {
  if (delegate && state().sessionDelegate.lock().get() == delegate) state().sessionDelegate.reset();
}

// Leaves appSchema, the hooks and the recorded pasteboard as they are, so the app stays
// registered.
void OpenApi::clearParam() {
  State& s = state();
  s.session.reset();
  s.loginDelegate.reset();
  s.sessionDelegate.reset();
  s.pending = false;
}

bool OpenApi::canOpen(const std::string& url) {
  auto u = platform::Url::parse(url);
  return u && platform::AppUrls::canOpenURL(*u);
}

bool OpenApi::open(const std::string& url) {
  auto u = platform::Url::parse(url);
  return u && platform::AppUrls::openURL(*u);
}

// Tests from the highest level down, so the first scheme that can be opened decides. 0 means none
// can; signing on needs at least 2.
int OpenApi::jyVersion() {
  if (canOpen("mjyopensdkapiV2://jyapp")) return 3;
  if (canOpen("ruzOpensdkSSoLogin://jyapp")) return 2;
  if (canOpen("ruz://jyapp")) return 1;
  return 0;
}

// Works like jyVersion. Sending a command needs at least 3, while openMorvi goes by
// isMorviInstalled instead.
int OpenApi::morviVersion() {
  if (canOpen("mmorviopensdkapiV2://mvapp")) return 5;
  if (canOpen("mmorviopensdkapi19://mvapp")) return 4;
  if (canOpen("mmorviopensdkapi://mvapp")) return 3;
  if (canOpen("mmorviopensdk://mvapp")) return 2;
  if (canOpen("mmorvi://mvapp")) return 1;
  return 0;
}

bool OpenApi::isMorviInstalled() { return canOpen("mmorviopensdk://mvapp") || canOpen("mmorviopensdkapi://mvapp"); }
// Asks for the same scheme that gives jyVersion its level 3. openJy uses the answer to choose the
// pasteboard.
bool OpenApi::isSupportGeneralPastboard() { return canOpen("mjyopensdkapiV2://"); }
bool OpenApi::isMorviSupportGeneralPastboard() { return canOpen("mmorviopensdkapiV2://"); }
bool OpenApi::canParseURL(const platform::Url& url) { return platform::AppUrls::canOpenURL(url); }
const std::string& OpenApi::appSchema() { return state().appSchema; }
bool OpenApi::isSignOnPending() { return state().pending; }
void OpenApi::setMessageApi(MessageApiHooks hooks) { state().hooks = std::move(hooks); }
const MessageApiHooks& OpenApi::messageApi() { return state().hooks; }

// Nullopt when the archiver fails; callers then stop before touching a pasteboard.
std::optional<std::vector<uint8_t>> OpenApi::archiveDictionary(const TransferDict& dict) {
  platform::ArchivedObject::Dictionary d;
  for (const auto& [k, v] : dict) d.emplace(k, platform::ArchivedObject(v));
  auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(std::move(d)));
  if (!bytes) return std::nullopt;
  return std::move(*bytes.value);
}

std::optional<TransferDict> OpenApi::unarchiveDictionary(std::span<const uint8_t> archive) {
  // The size is checked before decoding, so an oversized archive costs no unarchiving work.
  if (archive.size() > kMaxArchivedAPIResponseBytes) return std::nullopt;
  auto root = platform::KeyedUnarchiver::unarchivedObject(archive, platform::ArchiveClassList{});
  if (!root || !root->dictionary()) return std::nullopt;
  TransferDict out;
  for (const auto& [k, v] : *root->dictionary()) {
    const PlistValue* value = v.value();
    if (!value) continue;  // lists, dictionaries and null markers are no values of this format
    // An entry of another kind is skipped on its own; it does not make the whole dictionary fail.
    if (value->string() || value->data() || value->int64Value() || value->realValue()) out.emplace(k, *value);
  }
  return out;
}

// Builds the sign-on request and hands it to openJy. True means only that the other app was
// opened; the outcome reaches the delegate later, through processMessage.
bool OpenApi::authorizeWithPermission(const std::vector<std::string>& permissions,
                                      std::weak_ptr<VornexLoginDelegate> delegate, bool firstCall) {
  if (jyVersion() <= 1) return false;
  // From system version 7 on, the general pasteboard is required and firstCall is forced to true.
  // On earlier systems a false firstCall ends in a false result with nothing opened.
  if (VkpApiTool::systemVersion() >= 7.0f) {
    if (!isSupportGeneralPastboard()) return false;
    firstCall = true;
  }
  auto session = state().session.lock();
  if (!session || !session->appId() || session->appId()->empty()) return false;
  const auto displayName = platform::Bundle::main().displayName;
  if (!displayName || displayName->empty()) return false;
  TransferDict request;
  // The permissions travel as one string, such as "a,b".
  request.insert_or_assign(kOPEN_KEY_AUTH_PERSSION_LIST, PlistValue(join(permissions, ",")));
  request.insert_or_assign(kOPEN_KEY_AUTH_APPID, PlistValue(*session->appId()));
  request.insert_or_assign(kOPEN_KEY_AUTH_CLIENTID, PlistValue(*session->appId()));
  request.insert_or_assign(kOPEN_KEY_AUTH_APPNAME, PlistValue(*displayName));
  request.insert_or_assign(kOPEN_KEY_AUTH_RESPONSE_TYPE, PlistValue("token"));
  // These entries go in last, so one with the same key replaces a value set above.
  for (const auto& [k, v] : VkpApiTool::SDKInfo()) {
    if (v.text()) request.insert_or_assign(k, PlistValue(*v.text()));
  }
  // The delegate and the pending flag are set only once the app has been opened, so a failed start
  // does not leave a sign-on waiting for an answer.
  if (!firstCall || !openJy(request)) return false;
  state().loginDelegate = std::move(delegate);
  state().pending = true;
  return true;
}

// Needs level 2 or higher and an appSchema that passes the plist check, as the answer comes back
// through that scheme.
bool OpenApi::openJy(const TransferDict& data) {
  State& s = state();
  if (jyVersion() < 2 || !VkpApiTool::isRegistSchemeInfoPlistFile(s.appSchema)) return false;
  auto archive = archiveDictionary(data);
  if (!archive) return false;
  std::string where;
  bool general = isSupportGeneralPastboard();
  // The type name is built from the schema: app id 123 gives "com.vornex.vornex123". Each new
  // request therefore overwrites the last one under the same type.
  if (general) {
    where = "com.vornex." + s.appSchema;
    if (!Pasteboard::generalPasteboard()->setData(*archive, where)) return false;
  } else {
    auto pb = Pasteboard::pasteboardWithUniqueName();
    if (!pb || !pb->setData(*archive, kNamedPasteboardType)) return false;
    if (!pb->setPersistent(true)) return false;  // the messenger app reads it after this call returns
    where = pb->name();
  }
  // Recorded before the app is opened, because processMessage finds the answer only through these
  // two fields.
  s.lastPasteboard = where;
  s.lastWasGeneral = general;
  // The place is escaped so that it stays a single path segment, and the flag tells the other app
  // which kind of pasteboard to read.
  const std::string url = "ruzOpensdkSSoLogin://SSoLogin/" + s.appSchema + "/" + platform::percentEncode(where, "") +
                          "?generalpastboard=" + (general ? "1" : "0");
  return open(url);
}

bool OpenApi::sendCommandToMorvi(const std::string& command, const TransferDict& params) {
  return openMorviWithCommandStr(command, params);
}

// Command 1 is the one whose answer processMessage delivers as "SendStory".
bool OpenApi::shareWithMorviWithData(const TransferDict& params) { return openMorviWithCommand(1, params); }

bool OpenApi::openMorvi() {
  if (!isMorviInstalled()) return false;
  // The scheme separator belongs in the URL: without it nothing could be opened.
  return open("mmorviopensdk://mvapp/" + state().appSchema + "/");
}

bool OpenApi::openMorviWithCommand(uint32_t command, const TransferDict& data) {
  return openMorviWithCommandStr(std::to_string(command), data);
}

// The counterpart of openJy for the second app: the same choice of pasteboard and the same record
// of it, with the command added to the URL.
bool OpenApi::openMorviWithCommandStr(const std::string& command, const TransferDict& data) {
  State& s = state();
  if (morviVersion() <= 2 || !VkpApiTool::isRegistSchemeInfoPlistFile(s.appSchema)) return false;
  auto archive = archiveDictionary(data);
  if (!archive) return false;
  const bool general = isMorviSupportGeneralPastboard();
  std::string where;
  if (general) {
    where = "com.vornex." + s.appSchema;
    if (!Pasteboard::generalPasteboard()->setData(*archive, where)) return false;
  } else {
    auto pb = Pasteboard::pasteboardWithUniqueName();
    if (!pb || !pb->setData(*archive, kNamedPasteboardType)) return false;
    if (!pb->setPersistent(true)) return false;
    where = pb->name();
  }
  // Replaces the place of any earlier command, so only the latest one can be read back.
  s.lastPasteboard = where;
  s.lastWasGeneral = general;
  // The path holds schema, place and command in that order. An answer has just two segments, with
  // the command second.
  const std::string url = "mmorviopensdkapi://mvapp/" + s.appSchema + "/" + platform::percentEncode(where, "") + "/" +
                          platform::percentEncode(command, "") + "?generalpastboard=" + (general ? "1" : "0");
  return open(url);
}

// Offers the URL to the message hooks, then to processMessage, then to the session; the first that
// applies decides the result.
bool OpenApi::handleOpenURL(const platform::Url& url) {
  State& s = state();
  // Once the hook claims a URL nobody else gets it, even if no handler is set and the result is
  // false.
  if (s.hooks.canOpenURL && s.hooks.canOpenURL(url)) {
    return s.hooks.handleOpenURL ? s.hooks.handleOpenURL(url, s.sessionDelegate.lock()) : false;
  }
  // The empty check keeps an unregistered app from matching. Lower-casing lets an app id with
  // capitals match a lower-case scheme.
  if (!s.appSchema.empty() && url.scheme() == platform::lowercased(s.appSchema) && url.host() == "mvapp") {
    return processMessage(url);
  }
  if (auto session = s.session.lock()) return session->handleOpenURL(url);
  return false;
}

// Follows the order of handleOpenURL but does not ask the message hooks, so a URL that only they
// would take is judged by the session here.
bool OpenApi::canHandleOpenURL(const platform::Url& url) {
  State& s = state();
  if (!s.appSchema.empty() && url.scheme() == platform::lowercased(s.appSchema) && url.host() == "mvapp") return true;
  if (auto session = s.session.lock()) return session->oldCanhandleOpenURL(url);
  return false;
}

// True means the URL was dealt with, not that a callback ran: an ignored sign-on answer or an
// unreadable response also returns true.
bool OpenApi::processMessage(const platform::Url& url) {
  State& s = state();
  if (url.scheme() != platform::lowercased(s.appSchema)) return false;
  const auto segments = pathSegments(url.path());
  // Only a path of exactly two segments is an answer of this format; any other shape is left to
  // the session.
  if (segments.size() != 2) {
    if (auto session = s.session.lock()) return session->handleOpenURL(url);
    return false;
  }
  // A segment that cannot be unescaped is used as it stands.
  const std::string command = percentUnescape(segments[1]).value_or(segments[1]);
  const auto query = queryPairs(url);
  auto gp = query.find("generalpastboard");
  // A missing flag, or a value other than "1", means a named pasteboard.
  const bool general = gp != query.end() && gp->second == "1";

  const bool isSignOnAnswer = command == "0";
  std::optional<TransferDict> dict;
  if (isSignOnAnswer) {
    // Only the answer to our own pending request counts: same pasteboard kind, read once.
    if (!s.pending || !s.lastPasteboard || general != s.lastWasGeneral) return true;
  }
  // The place comes from our own record and not from the URL, so a URL cannot steer the read to
  // another pasteboard. The data is removed after reading, so the same answer cannot be read
  // twice.
  if (s.lastPasteboard) {
    if (general) {
      auto pb = Pasteboard::generalPasteboard();
      if (auto data = pb->dataForPasteboardType(*s.lastPasteboard)) dict = unarchiveDictionary(*data);
      (void)pb->removeDataForPasteboardType(*s.lastPasteboard);  // the pending state is cleared either way
    } else if (auto pb = Pasteboard::pasteboardWithName(*s.lastPasteboard, false)) {
      if (auto data = pb->dataForPasteboardType(kNamedPasteboardType)) dict = unarchiveDictionary(*data);
      (void)pb->clear();  // the pending state is cleared either way
      (void)Pasteboard::removePasteboardWithName(*s.lastPasteboard);
    }
    // A command that went out on the general pasteboard carried the access token there: it goes,
    // whichever way the answer came.
    if (!general && s.lastWasGeneral)
      (void)Pasteboard::generalPasteboard()->removeDataForPasteboardType(*s.lastPasteboard);
  }
  // No readable data on a named pasteboard counts as a cancel by the user. On the general
  // pasteboard dict stays empty, and a sign-on then ends as a plain failure.
  if (!dict && !general) dict = TransferDict{{kOPEN_KEY_AUTH_USERCANCLLED, PlistValue("YES")}};

  // Digits only, at most nine, with no leading zero: "0" and "12" qualify, "01" and "1234567890"
  // do not. Those that fail the test are treated as message names below. Numbers other than 0 and
  // 1 have no handler.
  const bool plainNumber = !command.empty() && command.find_first_not_of("0123456789") == std::string::npos &&
                           (command.size() == 1 || command[0] != '0') && command.size() < 10;
  if (plainNumber) {
    if (command == "1") {
      if (dict) {
        if (auto response = responseData(*dict)) deliverResponse(s.sessionDelegate.lock(), *response, "SendStory");
      }
    } else if (isSignOnAnswer) {
      // The delegate is taken and the pending state cleared before any callback, so a delegate
      // that starts a new sign-on from inside its callback does not have that one wiped.
      auto delegate = s.loginDelegate.lock();
      s.pending = false;
      s.loginDelegate.reset();
      s.lastPasteboard.reset();
      auto session = s.session.lock();
      if (dict && session) {
        if (text(*dict, kOPEN_KEY_AUTH_USERCANCLLED) == "YES") {
          if (delegate && delegate->vornexDidNotLogin) delegate->vornexDidNotLogin(true);
        } else {
          // Works on a copy: each known key is taken out as it is read, and what is left over
          // becomes the session's pass data.
          TransferDict rest = *dict;
          auto take = [&rest](const char* key) {
            auto v = text(rest, key);
            rest.erase(key);
            return v;
          };
          const auto openId = take(kOPEN_KEY_AUTH_OPENID);
          const auto token = take(kOPEN_KEY_AUTH_ACCESSTOKEN);
          auto it = rest.find(kOPEN_KEY_AUTH_EXPIRE_IN);
          // An unreadable lifetime is treated like a missing one.
          const auto seconds = expiresInSeconds(it == rest.end() ? nullptr : &it->second);
          rest.erase(kOPEN_KEY_AUTH_EXPIRE_IN);
          const auto now = std::chrono::system_clock::now();
          // No value gives the default lifetime, 0 means the token does not run out, and 3600
          // means one hour from now.
          VornexOAuth::Date expiry = !seconds        ? now + std::chrono::seconds(kDefaultExpiresInSeconds)
                                     : *seconds == 0 ? VornexOAuth::distantFuture()
                                                     : now + std::chrono::seconds(*seconds);
          // The session is filled before the delegate hears of it, so vornexDidLogin can already
          // use the new values. If the id or the token is missing, the delegate gets
          // vornexDidNotLogin(false) instead.
          session->setOpenId(openId);
          session->setAccessToken(token);
          session->setExpirationDate(expiry);
          session->setEncryToken(take(kOPEN_KEY_AUTH_SIGNATURE_KEY));
          std::map<std::string, std::string> pass;
          for (const auto& [k, v] : rest) {
            // Values with no text form are left out of the pass data.
            if (auto t = text(rest, k)) pass[k] = *t;
          }
          session->setPassData(std::move(pass));
          if (delegate) {
            if (openId && token) {
              if (delegate->vornexDidLogin) delegate->vornexDidLogin();
            } else if (delegate->vornexDidNotLogin) {
              delegate->vornexDidNotLogin(false);
            }
          }
        }
      } else if (delegate && delegate->vornexDidNotLogin) {
        // Reached when the general pasteboard held nothing readable or the session is gone; false
        // marks this as not a user cancel.
        delegate->vornexDidNotLogin(false);
      }
    }
  } else if (!command.empty() && dict) {
    // Here the command is itself the message name, so "AppInvitation" goes to that slot and an
    // unknown name to responseDidReceived.
    if (auto response = responseData(*dict)) deliverResponse(s.sessionDelegate.lock(), *response, command);
  }
  return true;
}

// Replaces the whole state, including the schema, the hooks and the recorded pasteboard, so
// registerApp is needed again.
void OpenApi::resetForTesting() { state() = State{}; }

}  // namespace openplatform
