// The main login object's quick login between apps: the provider's starts and the requester's
// request and answer (the formats are SorvQuickLogin's).

#include <atomic>
#include <charconv>
#include <fstream>

#include "login/core/MemSig.h"
#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvUserInfo.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvQuickLogin.h"
#include "login/sdk/SorvSdk.h"
#include "platform/device/BundleInfo.h"
#include "platform/fs/AppFolders.h"
#include "platform/net/Url.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/urls/AppUrls.h"

namespace sorvel {

namespace {

// The app id under which the provider's own starts decode the stored password ticket; the second
// quickLoginActiveStart takes one from its caller instead.
constexpr uint32_t kProviderAppid = 16;
// Shared by the whole program and atomic, because the setter and a login start may run on
// different threads. Each start copies the value into its 0x153 record, so a later change affects
// only later starts.
std::atomic<uint16_t> g_rootFlag{0};

// Accepts a string only when all of it is one unsigned 32-bit decimal: "16" gives 16, while "",
// "12a", "-1", " 7" and "4294967296" give nullopt. Callers can thus tell an unreadable value from
// a real 0.
std::optional<uint32_t> decimal(const std::string& text) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The fallback stands in for an absent key only. A key present with an empty value returns the
// empty text, which decimal then rejects.
std::string paramOr(const SorvQuickLogin::Params& p, const char* key, std::string fallback = {}) {
  auto it = p.find(key);
  return it == p.end() ? fallback : it->second;
}

}  // namespace

void SorvSdk::setDeviceRootFlag(uint16_t flag) { g_rootFlag = flag; }

// ----- Provider.

int32_t SorvSdk::quickLoginStart(const std::string& url, const std::string& accountIn,
                                 const std::optional<std::string>& sourceApplication,
                                 std::weak_ptr<SorvCallbackProtocol_v2> receiver, int32_t* tag) {
  // The receiver is held weakly, so one that has already gone is refused here, before a process is
  // taken for a login nobody would hear about.
  if (url.empty() || accountIn.empty() || receiver.expired() || !tag) {
    SORV_LOG(1, "quick login param is nil");
    return kSorvCodeBadArgument;
  }
  const std::string account = trim(accountIn);
  const auto number = numberTextOf(account);
  if (!number) return kSorvCodeBadArgument;
  SorvQuickLogin::Params params = SorvQuickLogin::parseParameters(url);
  const auto appid = decimal(paramOr(params, "appid"));
  const auto subAppid = decimal(paramOr(params, "subappid"));
  const std::string scheme = paramOr(params, "scheme");
  // Missing and malformed ids are refused alike, since decimal gives nullopt for both.
  if (!appid || !subAppid || scheme.empty()) {
    SORV_LOG(1, "quick login request without appid, subappid or scheme");
    return kSorvCodeBadArgument;
  }
  // The answer carries a ticket: it goes only to a scheme of the app that opened us.
  const auto owner = platform::AppUrls::appForScheme(scheme);
  // A missing source application or a scheme without an owner is refused just like a mismatch.
  if (!sourceApplication || !owner || *owner != *sourceApplication) {
    SORV_LOG(1, "quick login scheme %s is not the opening app's", scheme.c_str());
    return kSorvCodeBadArgument;
  }
  // Taken only after the checks, so a refused request uses up no process. The index put in *tag is
  // the one the callbacks pass back, and it is written before startQuickLogin, which may call the
  // receiver before it returns.
  auto process = userLoginProcessManager_->emptyUserLoginProcess();
  *tag = process->dwProcessIndex();
  auto ctx = contextOf(*process);
  ctx->setLoginDelegate(std::move(receiver));
  // Replaces whatever quicktype the URL carried, and must come before the dictionary is handed to
  // the context. Starts made on request are marked "1", those from activeStart "2".
  params["quicktype"] = "1";
  ctx->setQuickLoginDict(params);

  auto t148 = std::make_shared<SorvTlv_0x148>();
  t148->sAppName = *sourceApplication;
  const std::string ssover = paramOr(params, "ssover");
  // An absent or empty ssover takes this library's own version, while text that is not a number
  // becomes 0: "" gives sorvelBigVer(), "abc" gives 0.
  t148->dwSSOVer = ssover.empty() ? sorvelPlatformInfo->sorvelBigVer() : decimal(ssover).value_or(0);
  t148->dwAppId = *appid;
  t148->dwSubAppId = *subAppid;
  t148->sAppVer = paramOr(params, "appver");
  // Name and signature both come from the source application checked above, not from the URL,
  // whose text the requester chooses.
  t148->sAppSig = *sourceApplication;
  process->addBasicTlv(t148);
  auto t153 = std::make_shared<SorvTlv_0x153>();
  t153->wIsRoot = g_rootFlag.load();
  process->addBasicTlv(t153);
  // dwTmpSubAppid is passed by value as our own sub-app id; startQuickLogin then overwrites that
  // field with the requester's, so it must be read before the call.
  return startQuickLogin(*process, *number, kProviderAppid, process->dwTmpSubAppid, *appid, *subAppid, 0);
}

namespace {

// The two active starts; `bySubAppid` none: the pool's sub-app id of the process.
int32_t activeStart(SorvSdk& sdk, const std::string& accountIn, uint32_t byAppid, std::optional<uint32_t> bySubAppid,
                    uint32_t dstAppid, uint32_t dstSubAppid, const std::string& dstSourceApplication,
                    const std::string& dstScheme, std::weak_ptr<SorvCallbackProtocol_v2> receiver, int32_t* tag) {
  // Does what quickLoginStart does once its URL is read, but for a target the caller names. All
  // refusals come before a process is taken, so *tag is written only when a start is really
  // attempted.
  const std::string account = SorvSdk::trim(accountIn);
  const auto number = sdk.numberTextOf(account);
  if (!number) return kSorvCodeBadArgument;
  // The answer goes to the named app only when that app owns the scheme.
  const auto owner = platform::AppUrls::appForScheme(dstScheme);
  if (!owner || *owner != dstSourceApplication) {
    SORV_LOG(1, "quick login scheme %s is not the named app's", dstScheme.c_str());
    return kSorvCodeBadArgument;
  }
  // The parameters quickLoginStart reads from a request's URL, given here directly.
  SorvQuickLogin::Params params{
      {"appid", std::to_string(dstAppid)}, {"subappid", std::to_string(dstSubAppid)}, {"scheme", dstScheme}};
  auto process = sdk.userLoginProcessManager().emptyUserLoginProcess();
  *tag = process->dwProcessIndex();
  auto ctx = SorvSdk::contextOf(*process);
  ctx->setLoginDelegate(std::move(receiver));
  params["quicktype"] = "2";
  ctx->setQuickLoginDict(params);
  auto t148 = std::make_shared<SorvTlv_0x148>();
  t148->sAppName = dstSourceApplication;
  // No request arrived from the target app, so there are no versions of its own to copy; the
  // record carries 0 and "0" instead.
  t148->dwSSOVer = 0;
  t148->dwAppId = dstAppid;
  t148->dwSubAppId = dstSubAppid;
  t148->sAppVer = "0";
  t148->sAppSig = dstSourceApplication;
  process->addBasicTlv(t148);
  auto t153 = std::make_shared<SorvTlv_0x153>();
  t153->wIsRoot = g_rootFlag.load();
  process->addBasicTlv(t153);
  // Without a sub-app id from the caller, the process's present one is used. It is read here
  // because startQuickLogin replaces it with dstSubAppid.
  return sdk.startQuickLogin(*process, *number, byAppid, bySubAppid.value_or(process->dwTmpSubAppid), dstAppid,
                             dstSubAppid, 0);
}

}  // namespace

// Starts under the provider's app id and the process's own sub-app id. Whether source application
// and scheme belong together is left to the owner check in activeStart.
int32_t SorvSdk::quickLoginActiveStart(const std::string& account, const std::string& sourceApplication, uint32_t appid,
                                       uint32_t subAppid, const std::string& scheme,
                                       std::weak_ptr<SorvCallbackProtocol_v2> receiver, int32_t* tag) {
  if (account.empty() || receiver.expired() || !tag) {
    SORV_LOG(1, "quick login param is nil");
    return kSorvCodeBadArgument;
  }
  return activeStart(*this, account, kProviderAppid, std::nullopt, appid, subAppid, sourceApplication, scheme,
                     std::move(receiver), tag);
}

// Here the caller says which app it acts as: selfAppid is both the id the stored ticket is decoded
// under and the source app id of the request.
int32_t SorvSdk::quickLoginActiveStart(const std::string& account, uint32_t selfAppid, uint32_t selfSubAppid,
                                       uint32_t dstAppid, uint32_t dstSubAppid, const std::string& dstSourceApplication,
                                       const std::string& dstScheme, std::weak_ptr<SorvCallbackProtocol_v2> receiver,
                                       int32_t* tag) {
  if (account.empty() || receiver.expired() || !tag || dstSourceApplication.empty() || dstScheme.empty()) {
    SORV_LOG(1, "quickLoginActiveStart login param is nil");
    return kSorvCodeBadArgument;
  }
  return activeStart(*this, account, selfAppid, selfSubAppid, dstAppid, dstSubAppid, dstSourceApplication, dstScheme,
                     std::move(receiver), tag);
}

// Sends nothing and calls no receiver. It keeps the receiver and the URL's parameters in a process
// and hands out that process's index; the login state is not touched.
int32_t SorvSdk::quickLoginCancelled(const std::string& url, std::weak_ptr<SorvCallbackProtocol_v2> receiver,
                                     int32_t* tag) {
  if (url.empty() || receiver.expired() || !tag) {
    SORV_LOG(1, "quick login param is nil");
    return kSorvCodeBadArgument;
  }
  auto process = userLoginProcessManager_->emptyUserLoginProcess();
  *tag = process->dwProcessIndex();
  auto ctx = contextOf(*process);
  ctx->setLoginDelegate(std::move(receiver));
  ctx->setQuickLoginDict(SorvQuickLogin::parseParameters(url));
  return kSorvCodeOk;
}

// Marks the process, loads and decodes the account's stored password ticket, completes the request
// records and sends. Returning 0 means only that the request went out: the outcome comes later
// through protocolLoginSuccessSig or protocolLoginFailed. Once the state is set, each failure
// reaches the receiver as well as the return value.
int32_t SorvSdk::startQuickLogin(UserLoginProcess& process, const std::string& accountIn, uint32_t byAppid,
                                 uint32_t bySubAppid, uint32_t forAppid, uint32_t forSubAppid, uint32_t from) {
  const std::string account = trim(accountIn);
  if (from == 0) process.setProcessBegin("quickLogin");
  // Returns directly and not through fail, because fail resets the process and would end the login
  // already running on it.
  if (process.iLoginState != kSorvStateIdle || process.iInProcess != 0) return kSorvCodeBusy;
  // This state is what later routes the reply to quickLoginDone, or a failure to the quick login
  // forwarder.
  process.iLoginState = kSorvStateQuickLogin;
  process.setTmpUserAccount(account);
  // quickLoginDone hands this app id to the receiver, so it has to be the requesting app's and not
  // ours.
  process.dwTmpAppid = forAppid;
  process.dwTmpSubAppid = forSubAppid;
  // The receiver is told first, while the process still has its receiver and index; then the
  // record is ended and the process reset. The callback therefore runs before the start returns
  // its code to the caller.
  auto fail = [&](int32_t result, const char* line) {
    if (line) SORV_LOG(1, "%s", line);
    forwardQuickLoginFailed(process, result, nullptr);
    process.setProcessEnd(std::string("quickLogin"), static_cast<int16_t>(result));
    resetProcess(process);
    return result;
  };
  const auto number = numberTextOf(account);
  // The request carries a 32-bit account number, so a number text above 4294967295 fails here as a
  // bad argument.
  const auto uin = number ? decimal(*number) : std::nullopt;
  if (!uin) return fail(kSorvCodeBadArgument, nullptr);
  const auto pwdSig = sorvelPlatformInfo->pwdSigUser(*uin);
  // Quick login works only from a remembered password ticket. An empty one counts as none.
  if (!pwdSig || pwdSig->empty()) return fail(kSorvCodeBadTicket, "PwdSig = nil");
  auto store = storeOf(*number);
  // A first use of the account creates its ticket store and registers it under the number text, so
  // later lookups by that number find the same store.
  if (!store) {
    store = initMemUserAppidSig();
    store->setUserUin(*uin);
    sorvelPlatformInfo->sigDictionary()[*number] = store;
  }
  auto tgtgt = std::make_shared<MemSig>();
  const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
  // Only a negative result is an error. The ticket in the stored blob is unpacked into tgtgt with
  // the key from the keychain.
  if (store->decodeUserPwdSigData(*pwdSig, byAppid, std::span<const uint8_t>(key), *tgtgt) < 0)
    return fail(kSorvCodeBadTicket, "decode A1 ERROR");
  process.setTmpTGTGT(tgtgt);
  const auto noPicSig = sorvelPlatformInfo->noPicSigUser(store->userUin());
  process.setPkgHeadUin(*uin);
  process.setSrcAppid(byAppid, bySubAppid, forAppid, forSubAppid);
  // Alters the 0x100 record only if the process already has one; otherwise the start goes on
  // without it.
  if (auto t100 = std::dynamic_pointer_cast<SorvTlv_0x100>(process.basicTlvByTag(0x100))) t100->dwGetSig = 0x40;
  setFaceTypeIfNeeded(process, forAppid);
  if (sorvelPlatformInfo->lang() != 0) applyLanguage(process);
  applyLocalDA1(process, *uin);
  // The engine's result is cut to one byte before it is mapped, so a -1 would reach returnValue as
  // 255. Zero after the mapping means sent, and anything else ends the login through fail.
  const int32_t code = returnValue(static_cast<uint8_t>(process.quickLogin(tgtgt, noPicSig)), process);
  if (code != 0) return fail(code, nullptr);
  return code;
}

// ----- Requester.

bool SorvSdk::canQuickLogin(const std::string& scheme) const {
  // Both directions must work: the messenger's scheme has to open for the request, and our own for
  // the answer. A scheme that does not parse as a URL gives false.
  auto own = platform::Url::parse(scheme + "://");
  auto messenger = platform::Url::parse(std::string(SorvQuickLogin::kMessengerScheme) + "://");
  return own && messenger && platform::AppUrls::canOpenURL(*own) && platform::AppUrls::canOpenURL(*messenger);
}

// quickLoginResult goes by the presence of this file alone, not by its content.
std::filesystem::path SorvSdk::quickLoginPendingPath() const { return rsawrapper().keyFolder() / ".qlogin_pending"; }

bool SorvSdk::quickLogin(uint32_t appid, uint32_t subAppid, const std::string& scheme, int32_t useApp) {
  if (appid == 0 || scheme.empty()) {
    SORV_LOG(1, "param err");
    return false;
  }
  OpenSSLRSAWrapper& rsa = rsawrapper();
  // Each request makes a new pair. The public half travels in the URL, and the answer's data is
  // later opened with the same wrapper.
  if (!rsa.generateRSAKeyPairWithKeySize(1024)) {
    SORV_LOG(1, "generateRSAKeyPair failed");
    return false;
  }
  const auto provider = SorvQuickLogin::providerScheme(useApp);
  if (!provider) {
    SORV_LOG(1, "Error userApp: %d", useApp);
    return false;
  }
  const auto key = rsa.publicKeyBase64();
  if (!key) return false;
  const std::string text =
      SorvQuickLogin::requestUrl(*provider, scheme, appid, subAppid, *key, sorvelPlatformInfo->sorvelBigVer(),
                                 sorvelPlatformInfo->appBundleShortVersionString());
  auto url = platform::Url::parse(text);
  if (!url) return false;
  // Beside the key pair, so an answer after a restart is still taken; written before the other
  // app can answer.
  if (!platform::writeFileAtomically(quickLoginPendingPath(), std::string_view(*provider),
                                     platform::FileProtection::OwnerOnly)) {
    SORV_LOG(1, "quick login request not noted");
    return false;
  }
  // If the other app could not be opened, the note is removed again, so that no answer is accepted
  // for a request that never left. The error_code form keeps a failed removal from throwing.
  if (!platform::AppUrls::openURL(*url, platform::Bundle::main().identifier)) {
    std::error_code ec;
    std::filesystem::remove(quickLoginPendingPath(), ec);
    return false;
  }
  return true;
}

// Checks that an answer was asked for, opens its data and stores each item it holds. Returns 17
// for an answer it refuses or cannot read, the provider's own code if that is not zero, and
// kSorvCodeOk for action 2 or a complete answer.
int32_t SorvSdk::quickLoginResult(const std::string& url, int32_t* outAction, uint64_t* outUin) {
  // Comes before the pending note is touched, so a call with a null output does not use up the
  // request.
  if (!outAction || !outUin) return 17;
  *outUin = 0;
  const SorvQuickLogin::Params params = SorvQuickLogin::parseParameters(url);
  *outAction = static_cast<int32_t>(decimal(paramOr(params, "action", "0")).value_or(0));
  // Only an answer to a request of ours, and only once: anyone can open our scheme.
  std::error_code ec;
  // remove is test and consumption in one step: it returns true only if the file was there. The
  // note is gone from here on even if the answer proves unreadable, and a second answer needs a
  // new quickLogin.
  if (!std::filesystem::remove(quickLoginPendingPath(), ec)) {
    SORV_LOG(1, "quick login answer with no request waiting: refused");
    return 17;
  }
  // Ends well but without an account: *outUin is still 0, so the caller has to look at *outAction
  // before taking kSorvCodeOk for a login.
  if (*outAction == 2) return kSorvCodeOk;
  OpenSSLRSAWrapper& rsa = rsawrapper();
  if (!rsa.bRSAKeyFlag() && !rsa.generateRSAKeyPairWithKeySize(1024)) return 17;
  const auto result = decimal(paramOr(params, "result", "0"));
  if (!result) return 17;
  // The provider's code goes out as it came, so result=5 returns 5. Values above 2147483647 turn
  // negative in the cast: 4294967295 returns -1.
  if (*result != 0) return static_cast<int32_t>(*result);
  const auto quicktype = decimal(paramOr(params, "quicktype", "1"));
  // A missing quicktype counts as 1, but an unreadable one leaves no blob and is refused.
  const auto blob = quicktype ? SorvQuickLogin::open(paramOr(params, "data"), *quicktype, rsa) : std::nullopt;
  if (!blob) return 17;
  SorvQuickLogin::Reader reader(*blob);
  const auto count = reader.count();
  if (!count) return 17;
  // Items take effect as they are read and nothing is rolled back: if the third is bad, what the
  // first two stored stays although 17 is returned.
  for (uint16_t i = 0; i < *count; ++i) {
    SorvQuickLogin::Account account;
    Bytes guid;
    switch (reader.next(account, guid)) {
      case SorvQuickLogin::Reader::Item::Bad:
        // The reader may have got as far as the account number before it failed. A zero is not
        // copied, so a number from an earlier item survives.
        if (account.uin != 0) *outUin = account.uin;
        return 17;
      // Leaves only the switch; an unknown item still counts towards the total.
      case SorvQuickLogin::Reader::Item::Other: break;
      case SorvQuickLogin::Reader::Item::Guid:
        // An equal GUID costs no write. Otherwise it is set in memory first and in the
        // configuration only if that worked. A failure is logged and does not stop the login.
        if (guid != sorvelPlatformInfo->guid()) {
          if (!sorvelPlatformInfo->setGuid(guid) ||
              !sorvelPlatformInfo->setConfigObject(platform::PlistValue(platform::PlistValue::Data(guid)), "GUID"))
            SORV_LOG(1, "device GUID from the answer not stored");
        }
        break;
      case SorvQuickLogin::Reader::Item::Account: {
        *outUin = account.uin;
        // Remembered tickets are kept per 32-bit account number.
        if (account.uin > UINT32_MAX) return 17;
        // The number fits 32 bits from here on, so the casts below lose nothing. A larger one has
        // already returned 17, with *outUin naming it.
        const std::string number = std::to_string(account.uin);
        auto store = storeOf(number);
        if (!store) {
          store = initMemUserAppidSig();
          store->setUserUin(static_cast<uint32_t>(account.uin));
          sorvelPlatformInfo->sigDictionary()[number] = store;
        }
        // The ticket arrives in the clear inside the opened blob. It is packed again with this
        // device's keychain key before it goes into the configuration.
        MemSig tgtgt;
        tgtgt.sigName = "TGTGT";
        tgtgt.dwAppid = account.appid;
        tgtgt.sig = account.tgtgt;
        tgtgt.sigKey = account.tgtgtKey;
        if (!sorvelPlatformInfo->setLastLoginUserAccount(number)) SORV_LOG(1, "last login account not stored");
        if (!sorvelPlatformInfo->writeSigDataTofile()) SORV_LOG(1, "sig file write failed");
        Bytes out;
        out.reserve(1000);
        const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
        // setSavePwdSigToConfig reports failure as 0, the reverse of the login codes. A failed
        // save is only logged, and the answer still counts as a success.
        if (store->encodeUserPwdSig(tgtgt, std::span<const uint8_t>(key), out) &&
            sorvelPlatformInfo->setSavePwdSigToConfig(out, account.noPicSig, static_cast<uint32_t>(account.uin)) == 0)
          SORV_LOG(1, "password ticket not stored");
        break;
      }
    }
  }
  return kSorvCodeOk;
}

// ----- Account list.

void SorvSdk::_insertUser2Pasteboard(const SorvUserInfo* userInfo) {
  if (!userInfo) {
    SORV_LOG(1, "userInfo is nil");
    return;
  }
  auto board = platform::Pasteboard::pasteboardWithName(kAccountListPasteboard, true);
  if (!board) return;
  // A list that cannot be made persistent is still written.
  if (!board->isPersistent() && !board->setPersistent(true)) SORV_LOG(1, "account list not made persistent");
  // A board without data counts as an empty list. The new list is built whole in out and then
  // replaces the old item.
  const auto current = board->dataForPasteboardType(kAccountListType).value_or(Bytes{});
  Bytes out;
  const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
  // A negative result returns before setData, so a failed insert leaves the shared list as it was.
  const int32_t rc = SorvUserInfo::insertUserInfoToPasteboard(
      *userInfo, std::span<const uint8_t>(sorvelPlatformInfo->guid()), std::span<const uint8_t>(key), current, out);
  if (rc < 0) {
    SORV_LOG(1, "insert err: %d", rc);
    return;
  }
  if (!board->setData(out, kAccountListType)) SORV_LOG(1, "account list not written");
}

int32_t SorvSdk::deleteUserFromPasteboard(const std::string& accountIn) {
  // Each stage has its own negative code, which installAccountList's remover logs; 0 means the new
  // list was written.
  if (accountIn.empty()) return -3921;
  const std::string account = trim(accountIn);
  std::optional<std::string> number = account;
  if (SorvelPlatformInfo::isPlatNameAccount(account)) {
    // Cleared so that a name with no known number ends in -3936 and is never parsed as a number
    // itself.
    number.reset();
    const auto names = sorvelPlatformInfo->nameDictionary();
    if (auto it = names.find(account); it != names.end()) {
      // The name map may hold the number as text or as an integer; both forms end up as text for
      // decimal.
      if (const auto* text = it->second.string()) number = *text;
      else if (auto n = it->second.uint64Value()) number = std::to_string(*n);
    }
    if (!number) return -3936;
  }
  const auto uin = decimal(*number);
  // Account numbers start at 10000 here: 9999 is refused, 10000 goes on.
  if (!uin || *uin <= 9999) return -3941;
  auto board = platform::Pasteboard::pasteboardWithName(kAccountListPasteboard, true);
  if (!board) return -3948;
  const auto current = board->dataForPasteboardType(kAccountListType).value_or(Bytes{});
  Bytes out;
  const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
  if (SorvUserInfo::deleteUserInfoFromPasteboard(*uin, std::span<const uint8_t>(sorvelPlatformInfo->guid()),
                                                 std::span<const uint8_t>(key), current, out) < 0)
    return -3964;
  if (!board->setData(out, kAccountListType)) return -3964;
  return 0;
}

// Gives nullopt when there is no board or no data on it. Reading takes only the device GUID, while
// inserting and deleting also need the keychain key.
std::optional<std::vector<std::shared_ptr<SorvUserInfo>>> SorvSdk::readUserListFromPasteboard() const {
  auto board = platform::Pasteboard::pasteboardWithName(kAccountListPasteboard, false);
  if (!board) return std::nullopt;
  const auto data = board->dataForPasteboardType(kAccountListType);
  if (!data) return std::nullopt;
  return SorvUserInfo::readUserInfoListFromPasteboard(std::span<const uint8_t>(sorvelPlatformInfo->guid()), *data);
}

void SorvSdk::installAccountList() {
  // Neither hook captures anything, so they stay valid however long this object lives.
  // keepLoginTraces runs the inserter after a login for app 16.
  setAccountListInserter([](const SorvUserInfo& info) { _insertUser2Pasteboard(&info); });
  setAccountListRemover([](const std::string& account) {
    if (const int32_t rc = deleteUserFromPasteboard(account); rc != 0)
      SORV_LOG(2, "account not removed from the shared list: %d", rc);
  });
}

}  // namespace sorvel
