// Ticket exchanges: by the stored ticket, by a jump buffer, by given TGT and D2 tickets.
#include "login/sdk/SorvSdk.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "login/core/ErrorLogReport.h"
#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdkDetail.h"

namespace sorvel {

using namespace sdk_detail;

// ---------------------------------------------------------------------------------------------
// Exchanges

int32_t SorvSdk::loginByExchangeSig(const std::string& account, uint32_t byAppid, uint32_t forAppid, uint32_t bitmap) {
  // The final 0 tells startExchange to begin the process itself. The overloads that begin it first
  // pass 1.
  return startExchange(*userLoginProcessManager_->defaultUserLoginProcess(), account, byAppid, forAppid, bitmap, 0);
}

// Runs on a process of its own rather than the default one, so the caller needs its index to
// address it later. The tag is written only on success.
int32_t SorvSdk::loginByExchangeSig(const std::string& account, uint32_t byAppid, uint32_t forAppid, uint32_t bitmap,
                                    int32_t* tag) {
  auto process = userLoginProcessManager_->emptyUserLoginProcess();
  const int32_t code = startExchange(*process, account, byAppid, forAppid, bitmap, 0);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  // A start that failed gives the process back, since the caller never receives a tag for it.
  if (code != 0) process->isInUse = false;
  return code;
}

// A non-null tag selects a separate process, a null one the default process. The process is begun
// here, before the extra app ids are stored, and the 1 passed on keeps startExchange from
// beginning it again.
int32_t SorvSdk::loginByExchangeSig(const std::string& account, uint32_t byAppid, uint32_t forAppid, uint32_t bitmap,
                                    uint32_t otherNum, const uint32_t* otherList, int32_t* tag) {
  auto process =
      tag ? userLoginProcessManager_->emptyUserLoginProcess() : userLoginProcessManager_->defaultUserLoginProcess();
  // startExchange makes the same test, but only after the begin and the list below would have
  // changed a process that is already busy.
  if (process->iLoginState != kSorvStateIdle || process->iInProcess == 1) return kSorvCodeBusy;
  process->setProcessBegin("exchg");
  // A null list gives an empty vector whatever otherNum says, because no offset is added to a null
  // pointer.
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  const int32_t code = startExchange(*process, account, byAppid, forAppid, bitmap, 1);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  if (code != 0 && tag) process->isInUse = false;
  return code;
}

// Chooses the credential for the exchange, the stored password ticket or else a TGT, and sends the
// request. Once the state is set, failures leave through startFailed; only the busy refusal
// returns directly, since that process belongs to a login already under way.
int32_t SorvSdk::startExchange(UserLoginProcess& process, const std::string& accountIn, uint32_t byAppid,
                               uint32_t forAppid, uint32_t bitmap, int32_t from) {
  const std::string account = trim(accountIn);
  if (process.iLoginState != kSorvStateIdle || process.iInProcess == 1) return kSorvCodeBusy;
  if (from == 0) process.setProcessBegin("exchg");

  process.tmpflag = 1;
  process.iLoginState = kSorvStateExchange;
  process.setTmpUserAccount(account);
  if (auto log = ErrorLogReport::singleton()) log->setUserAccount(account);
  process.dwTmpAppid = forAppid;
  process.dwTmpByAppid = byAppid;
  process.dwTmpBitmap = bitmap;

  // A name whose number is not known stops here, because the stores are keyed by number. Unlike
  // the password login, this path does not ask the server for it.
  const auto number = numberTextOf(account);
  if (!number) return startFailed(process, "exchg", kSorvCodeBadArgument);
  auto store = storeOf(*number);
  // A new store holds no TGT yet, but it is still needed: it decodes the password ticket below,
  // which can carry the exchange alone.
  if (!store) {
    store = initMemUserAppidSig();
    store->setUserUin(leadingNumber(*number));
    sorvelPlatformInfo->sigDictionary()[*number] = store;
  }
  // With byAppid 0 the target app's own TGT is preferred, and the store's top-priority app is the
  // fallback. For forAppid 16 the source is 16 if a TGT for 16 is stored, and topPriorityAppid()
  // otherwise.
  uint32_t source = byAppid;
  if (source == 0) source = store->sigByAppid(forAppid, kTgtName) ? forAppid : store->topPriorityAppid();

  // The password ticket is used only if it decodes and a no-picture ticket is stored as well. If
  // either is missing, pwdSig stays null and the TGT is used instead.
  std::shared_ptr<MemSig> pwdSig;
  std::optional<Bytes> noPicSig;
  if (auto blob = sorvelPlatformInfo->pwdSigUser(store->userUin()); blob && !blob->empty()) {
    auto decoded = std::make_shared<MemSig>();
    const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
    if (store->decodeUserPwdSigData(*blob, source, std::span<const uint8_t>(key), *decoded) == 0) {
      noPicSig = sorvelPlatformInfo->noPicSigUser(store->userUin());
      if (noPicSig) pwdSig = decoded;
    }
  }
  std::shared_ptr<MemSig> tgt;
  if (pwdSig) {
    // The decoded ticket names its own app id, which replaces the requested source and is what
    // setSrcAppid sends below.
    process.dwTmpByAppid = pwdSig->dwAppid;
  } else {
    process.dwTmpByAppid = source;
    tgt = store->sigByAppid(source, kTgtName);
    // Only this branch needs a stored TGT, so its absence is no error when a password ticket was
    // found.
    if (!tgt) return startFailed(process, "exchg", kSorvCodeBadArgument);
  }

  process.setPkgHeadUin(store->userUin());
  process.setSrcAppid(process.dwTmpByAppid, 1, forAppid, process.dwTmpSubAppid);
  setBitmap(process, bitmap, forAppid);
  setFaceTypeIfNeeded(process, forAppid);
  if (sorvelPlatformInfo->lang() != 0) applyLanguage(process);
  applySKeyDomains(process);
  applyLocalDA1(process, store->userUin());

  const int sent = pwdSig ? process.exchangeSig(pwdSig, noPicSig) : process.exchangeSig(tgt);
  // Only the low byte of the send result reaches returnValue, which turns it into the code the
  // caller sees.
  const int32_t code = returnValue(static_cast<uint8_t>(sent), process);
  if (code != 0) return startFailed(process, "exchg", code);
  return code;
}

// Takes the ticket out of a jump buffer, adds it to the account's store and then runs the ordinary
// exchange with that ticket's app id as the source.
int32_t SorvSdk::loginByExchangeSig(const Bytes& jumpBuff, const std::string& accountIn, uint32_t appid,
                                    uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList, int32_t* tag) {
  const std::string account = trim(accountIn);
  auto process =
      tag ? userLoginProcessManager_->emptyUserLoginProcess() : userLoginProcessManager_->defaultUserLoginProcess();
  // Used for each return, so that a separately taken process is given back on failure. The default
  // process, used when tag is null, is left as it is.
  auto release = [&](int32_t code) {
    if (tag && code != 0) process->isInUse = false;
    return code;
  };
  // The guard first, then the buffer: a refused start touches no store.
  if (process->iLoginState != kSorvStateIdle || process->iInProcess == 1) return release(kSorvCodeBusy);
  // Decoding goes into a store of its own, so a buffer that is refused, here or by the account
  // check, leaves the account's tickets untouched.
  auto decodedStore = initMemUserAppidSig();
  auto sig = std::make_shared<MemSig>();
  const auto guid = sorvelPlatformInfo->guid();
  if (decodedStore->decodeUserJumpLoginBuff(jumpBuff, std::span<const uint8_t>(guid), *sig) < 0)
    return release(kSorvCodeBadTicket);
  // The buffer must be for the account given: a number equal to it, or the name's known number.
  const auto number = numberTextOf(account);
  // Both sides are compared as decimal text, which is also the key form of the store dictionary.
  const std::string decodedNumber = std::to_string(decodedStore->userUin());
  if (!number || *number != decodedNumber) {
    SORV_LOG(1, "jump buffer is for another account");
    return release(kSorvCodeBadArgument);
  }
  // Merge the ticket into the account's store rather than replacing the store.
  auto store = storeOf(decodedNumber);
  // For an account without a store the decoded one is entered in the dictionary. Either way setSig
  // below puts the ticket into the store that startExchange will look up.
  if (!store) {
    sorvelPlatformInfo->sigDictionary()[decodedNumber] = decodedStore;
    store = decodedStore;
  }
  store->setSig(sig);

  process->setProcessBegin("exchg");
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  // The process is already begun, hence the 1. Failures inside the call have gone through
  // startFailed, and release then only frees the process.
  const int32_t code = startExchange(*process, account, sig->dwAppid, appid, bitmap, 1);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  return release(code);
}

// Exchanges tickets the caller supplies, so no store is searched. The process choice, the early
// busy test and the tag rule are those of the overload with a list of app ids.
int32_t SorvSdk::loginByExchangeSig(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2, const std::string& account,
                                    uint32_t appid, uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList,
                                    int32_t* tag) {
  auto process =
      tag ? userLoginProcessManager_->emptyUserLoginProcess() : userLoginProcessManager_->defaultUserLoginProcess();
  if (process->iLoginState != kSorvStateIdle || process->iInProcess == 1) return kSorvCodeBusy;
  process->setProcessBegin("exchgD2");
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  const int32_t code = startExchange(*process, std::move(tgt), std::move(d2), account, appid, bitmap, 1);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  if (code != 0 && tag) process->isInUse = false;
  return code;
}

// Works like the stored-ticket start but skips the choice of credential and the local DA1 step.
// The account only has to supply the number for the packet head.
int32_t SorvSdk::startExchange(UserLoginProcess& process, std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2,
                               const std::string& accountIn, uint32_t appid, uint32_t bitmap, int32_t from) {
  const std::string account = trim(accountIn);
  if (process.iLoginState != kSorvStateIdle || process.iInProcess == 1) return kSorvCodeBusy;
  if (from == 0) process.setProcessBegin("exchgD2");
  process.tmpflag = 1;
  process.iLoginState = kSorvStateExchangeD2;
  process.setTmpUserAccount(account);
  if (auto log = ErrorLogReport::singleton()) log->setUserAccount(account);
  process.dwTmpAppid = appid;
  // This start names no source app id: none is sent, rather than one an earlier login left.
  process.dwTmpByAppid = 0;
  // Both tickets are kept in the process before they are tested for null, so whatever an earlier
  // exchange left there is replaced even when this start is refused.
  process.setTmpD2(d2);
  process.setTmpTGT(tgt);
  process.dwTmpBitmap = bitmap;
  // Name accounts are refused because the head needs a number and no lookup is made here. The
  // process has already begun by now, so the refusal must end it through startFailed.
  if (isNameAccount(account) || !tgt || !d2) return startFailed(process, "exchgD2", kSorvCodeBadArgument);

  process.setPkgHeadUin(leadingNumber(account));
  // The source app id is 0, matching dwTmpByAppid above.
  process.setSrcAppid(0, 1, appid, process.dwTmpSubAppid);
  setBitmap(process, bitmap, appid);
  setFaceTypeIfNeeded(process, appid);
  if (sorvelPlatformInfo->lang() != 0) applyLanguage(process);
  applySKeyDomains(process);
  const int32_t code = returnValue(static_cast<uint8_t>(process.exchangeSig(tgt, d2)), process);
  if (code != 0) return startFailed(process, "exchgD2", code);
  return code;
}

// Packs the account's tickets for one app into a buffer, under the same device guid that the
// jump-buffer login uses for decoding. The result is empty when the number or the store is
// unknown, or when encoding fails.
std::optional<SorvSdk::Bytes> SorvSdk::userSigBuff(const std::string& account, uint32_t appid) const {
  const auto number = numberTextOf(trim(account));
  if (!number) return std::nullopt;
  auto store = storeOf(*number);
  if (!store) return std::nullopt;
  Bytes out;
  const auto guid = sorvelPlatformInfo->guid();
  if (!store->encodeUserJumpLoginBuff(appid, std::span<const uint8_t>(guid), out)) return std::nullopt;
  return out;
}

}  // namespace sorvel
