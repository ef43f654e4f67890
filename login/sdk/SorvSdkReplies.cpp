// The engine's callbacks after a server reply, and the failure forwarders.
#include "login/sdk/SorvSdk.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "login/core/Base64.h"
#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvWording.h"
#include "login/sdk/SorvSdkDetail.h"

namespace sorvel {

using namespace sdk_detail;

// ---------------------------------------------------------------------------------------------
// Reply handling: the engine's callbacks after a server reply

namespace {

// The name and number the server paired in its reply, kept in the name map.
void keepNameMapping(UserLoginProcess& process) {
  // The mapping is written only when the reply has both records and the name holds text. A failed
  // write is logged and the login continues.
  auto name = recordOf<SorvTlv_String>(process, 0x112);
  auto number = recordOf<SorvTlv_0x113>(process, 0x113);
  if (name && name->sString && number && !sorvelPlatformInfo->setNameToConfig(*name->sString, number->dwUin))
    SORV_LOG(1, "name map write failed");
}

}  // namespace

void SorvSdk::protocolLoginSuccessSig(UserLoginProcess* p) {
  if (!p) return;
  // Keeps the process alive until the dispatch ends, since p is a plain pointer and receivers run
  // their own code in between.
  auto hold = sharedOf(*userLoginProcessManager_, p);
  UserLoginProcess& process = *p;
  // The state set by the start decides what a successful reply means. For a name lookup or the SMS
  // account step it is only a stage, and the process carries on; states not named here are
  // finished logins.
  switch (process.iLoginState) {
    case kSorvStateNameToUin:
      keepNameMapping(process);
      tmpProcess_ = hold;
      restartAfterNameToUin(process);
      return;
    case kSorvStateQuickLogin: quickLoginDone(process); return;
    case kSorvStateSmsVerifyAccount:
      keepNameMapping(process);
      tmpProcess_ = hold;
      process.resetEcdhBackSig();
      protocolInputSmsCodeBySmsVerifyLogin(p);
      return;
    // A refreshed code only asks for input again; the name map was already dealt with in the
    // account step.
    case kSorvStateSmsVerifyRefresh: protocolInputSmsCodeBySmsVerifyLogin(p); return;
    case kSorvStateSmsVerifyCode:
      keepNameMapping(process);
      protocolSmsCodeSuccessBySmsVerifyLogin(p);
      return;
    default: loginDone(process); return;
  }
}

void SorvSdk::restartAfterNameToUin(UserLoginProcess& process) {
  process.resetEcdhBackSig();
  // The process must look idle before it can be started again: a start takes a state other than
  // idle or a nonzero iInProcess as busy.
  process.iLoginState = kSorvStateIdle;
  process.iInProcess = 0;
  // The server has now given the number for the name, so the password login is repeated with the
  // inputs kept in the process since the first attempt. A missing account goes in as an empty
  // string.
  const int32_t code =
      startPasswordLogin(process, process.tmpUserAccount().value_or(""), process.dwTmpAppid, process.tmpUserPasswd(),
                         process.dwTmpBitmap, static_cast<int32_t>(process.tmpflag), 1);
  if (code == 0) return;
  forwardLoginFailed(process, code, SorvErrInfo::makeByLibrary(static_cast<uint32_t>(code), kWordingLoginFailedAndTry));
  // A refused restart has reset the process and ended the record already.
  if (process.iLoginState != kSorvStateIdle || process.iInProcess != 0) {
    resetProcess(process);
    process.setProcessEnd(std::string("login"), static_cast<int16_t>(code));
  }
}

// Stores the tickets of the reply and hands the receiver the 0x169 data meant for the requesting
// app. Account number, app id and index are read from the process, so its reset has to stay last.
void SorvSdk::quickLoginDone(UserLoginProcess& process) {
  auto receiver = receiverOf(process);
  process.iLoginState = kSorvStateIdle;
  process.iInProcess = 0;
  process.setProcessEnd(std::string("quicklogin"), 0);
  const uint32_t uin = process.pkgHeadUin();
  auto store = storeForUin(uin);
  // No list is collected here, unlike in loginDone: the receiver of a quick login gets the data
  // below and not the tickets themselves.
  walkResultRecords(process, *store, nullptr, true);
  if (!sorvelPlatformInfo->writeSigDataTofile()) SORV_LOG(1, "sig file write failed");
  (void)encodePasswordTicket(process, *store, uin);
  // Stays empty when the reply has no 0x169 record or the record has no buffer; success is
  // reported all the same.
  Bytes data;
  if (auto quick = process.basicTlvByTag(0x169))
    if (const auto* b = bufferOf(quick)) data = *b;
  if (receiver) receiver->quickLoginSuccess(uin, process.dwTmpAppid, data, process.dwProcessIndex());
  resetProcess(process);
}

// Completes an ordinary login: user info and tickets go into the store, traces are kept, the
// receiver is called, and only then is the process reported and reset. The login state is
// deliberately still set while this runs, because keepLoginTraces chooses by it.
void SorvSdk::loginDone(UserLoginProcess& process) {
  auto receiver = receiverOf(process);
  const int32_t tag = process.dwProcessIndex();
  const uint32_t uin = process.pkgHeadUin();
  auto store = storeForUin(uin);
  fillUserInfo(process, *store);
  std::vector<std::shared_ptr<MemSig>> list;
  list.reserve(10);
  walkResultRecords(process, *store, &list, false);
  keepLoginTraces(process, *store, uin);
  std::optional<Bytes> pwdSig;
  // The flag is used up here, so one new ticket is encoded once. Without it pwdSig stays nullopt,
  // which tells the receiver that there is no new password ticket, as opposed to an empty one.
  if (process.hasNewTGTGT) {
    process.hasNewTGTGT = 0;
    pwdSig = encodePasswordTicket(process, *store, store->userInfo()->dwUserUin());
  }
  if (receiver) receiver->loginSuccessSig(list, store->userInfo(), pwdSig, tag);
  process.setProcessEnd(std::nullopt, 0);
  process.reportLoginInfoWithSdk(this);
  resetProcess(process);
  // Comes after the callback, so the receiver does not wait for the disk. A failed write is logged
  // and does not undo the login.
  if (!sorvelPlatformInfo->writeSigDataTofile()) SORV_LOG(1, "sig file write failed");
}

void SorvSdk::keepLoginTraces(UserLoginProcess& process, MemUserAppidSig& store, uint32_t uin) {
  const int32_t state = process.iLoginState;
  if (state == kSorvStatePasswd && !sorvelPlatformInfo->resetLastLoginInfo()) SORV_LOG(1, "last login info not reset");
  // Only password and exchange logins change the remembered account; after any other state the
  // previous one stays.
  if ((state == kSorvStatePasswd || state == kSorvStateExchange || state == kSorvStateExchangeD2) &&
      !sorvelPlatformInfo->setLastLoginUserAccount(std::to_string(uin)))
    SORV_LOG(1, "last login account write failed");
  // Only logins for app 16 enter the shared account list.
  if (process.dwTmpAppid == 16) {
    std::function<void(const SorvUserInfo&)> inserter;
    {
      std::lock_guard lock(removerMutex());
      // Copied under the lock and called after it is released, so the inserter's pasteboard work
      // does not hold up other users of the mutex and cannot deadlock on it.
      inserter = accountListInserter();
    }
    if (inserter) inserter(*store.userInfo());
  }
  // negotiateSecGUID sets flag and tag together. Comparing the tag keeps another process's login
  // from storing values that were negotiated for this one.
  if (sorvelPlatformInfo->dwSecGUIDFlag() == 1 &&
      sorvelPlatformInfo->dwSecGUIDTag() == static_cast<uint32_t>(process.dwProcessIndex())) {
    if (sorvelPlatformInfo->setSaveSecGUIDInfoToConfig(uin) == 0) SORV_LOG(1, "secure-GUID values not stored");
    // Cleared whether or not the values were stored, so there is one attempt per negotiation.
    sorvelPlatformInfo->setDwSecGUIDFlag(0);
  }
}

void SorvSdk::protocolLoginFailed(UserLoginProcess* p, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  if (!p) return;
  auto hold = sharedOf(*userLoginProcessManager_, p);
  UserLoginProcess& process = *p;
  // Copied because the quick and SMS branch sets the field to idle before it picks the forwarder.
  const int32_t state = process.iLoginState;
  // The comparison relies on the SMS states being numbered from kSorvStateSmsVerifyAccount
  // upwards, so a state added above it is treated as SMS login too. These two kinds pass the
  // result on as it is; the path below maps it.
  if (state >= kSorvStateSmsVerifyAccount || state == kSorvStateQuickLogin) {
    const bool quick = state == kSorvStateQuickLogin;
    const std::string record = quick ? "quicklogin" : "smsverifylogin";
    process.iLoginState = kSorvStateIdle;
    process.iInProcess = 0;
    process.setProcessEnd(record, static_cast<int16_t>(result));
    if (quick) {
      forwardQuickLoginFailed(process, result, std::move(errInfo));
    } else {
      forwardSmsVerifyLoginFailed(process, result, std::move(errInfo));
    }
    resetProcess(process);
    return;
  }
  tmpProcess_ = hold;
  // Reply code 15 makes the account's stored login data for this app unusable, so it is cleared
  // before the failure is reported. An idle process has no login to which the code could belong.
  if (state != kSorvStateIdle && serverReplyErrorCode() == 15)
    clearUserLoginData(process.tmpUserAccount().value_or(""), process.dwTmpByAppid);
  // The record and the receiver get separate codes, and these are the defaults. Result 7 is
  // recorded as 17 and reported as 1, result 5 becomes 19 for both, and result 18 becomes 16 for
  // both.
  int16_t recordCode = 17;
  int32_t appResult = 1;
  if (result == 1) {
    recordCode = 1;
  } else if (result == 5) {
    recordCode = 19;
    appResult = 19;
  } else if (result == 16 || result == 18 || result == 19) {
    recordCode = 16;
    appResult = 16;
    // Drops the number kept for this name as well, so a later login does not rely on the old
    // pairing.
    if (auto account = process.tmpUserAccount()) sorvelPlatformInfo->clearNameToUin(*account);
  }
  // State 0 (the reply to a secure-GUID negotiation): reported and ended like any other, so that
  // neither the process nor the caller's request stays marked in flight.
  process.iInProcess = 0;
  process.setProcessEnd(std::nullopt, recordCode);
  forwardLoginFailed(process, appResult, std::move(errInfo));
  // Must come after the record is ended and before the reset, as the report is made from the
  // process.
  if (process.uploadLog(this) != 0) SORV_LOG(3, "process report not uploaded");
  resetProcess(process);
}

// Pauses the login for a verification by the user. The connection is closed and the process is no
// longer in flight, but it is not reset and iLoginState stays, so the login can go on with the
// user's answer.
void SorvSdk::protocolShowPicture(UserLoginProcess* p) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  UserLoginProcess& process = *p;
  process.setProcessStep(std::nullopt, 2);
  auto receiver = receiverOf(process);
  // A web address takes precedence over a picture; the 0x105 and 0x165 records are then not looked
  // at.
  if (auto url = process.basicTlvByTag(0x192); url && bufferOf(url)) {
    const auto* bytes = bufferOf(url);
    if (receiver) receiver->showWebVerify(std::string(bytes->begin(), bytes->end()), process.dwProcessIndex());
  } else {
    Bytes picture;
    if (auto record = recordOf<SorvTlv_0x105>(process, 0x105)) picture = record->acPicData;
    SorvWordingDict wording;
    if (auto words = recordOf<SorvTlv_0x165>(process, 0x165))
      wording.assign(words->picWordings().begin(), words->picWordings().end());
    // The receiver always gets at least one entry: if the server sent no words, the library's own
    // text stands under "pic_reason".
    if (wording.empty()) wording.emplace_back("pic_reason", SorvWording::singleton().wording(kWordingNeedPic));
    if (receiver) receiver->showPicture(picture, wording, process.dwProcessIndex());
  }
  process.disconnect();
  process.iInProcess = 0;
}

void SorvSdk::protocolInputSmsCode(UserLoginProcess* p, std::shared_ptr<SorvMbPhoneInfo> phone) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  p->setProcessStep(std::nullopt, 160);
  // Without a receiver the step is still recorded and the connection still closed. As with the
  // picture, the process is not reset.
  if (auto receiver = receiverOf(*p)) receiver->inputSmsCode(std::move(phone), p->dwProcessIndex());
  p->disconnect();
  p->iInProcess = 0;
}

// Reached from the engine and also from protocolLoginSuccessSig, for both the account and the
// refresh step.
void SorvSdk::protocolInputSmsCodeBySmsVerifyLogin(UserLoginProcess* p) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  p->setProcessStep(std::nullopt, 208);
  // Stay 0 when the reply has no 0x182 record, so a receiver must be ready for zero limits.
  uint16_t count = 0, timeout = 0;
  if (auto limits = recordOf<SorvTlv_0x182>(*p, 0x182)) {
    count = limits->wMsgCnt;
    timeout = limits->wTimeOut;
  }
  // Stays empty when the 0x181 record is absent, has no buffer or cannot be converted.
  std::string msg;
  if (auto text = p->basicTlvByTag(0x181))
    if (const auto* b = bufferOf(text)) msg = Base64::base64EncodedDataToString(*b).value_or("");
  if (auto receiver = receiverOf(*p)) receiver->inputSmsCodeBySmsVerifyLogin(count, timeout, msg, p->dwProcessIndex());
  p->disconnect();
  p->iInProcess = 0;
}

void SorvSdk::protocolSmsCodeSuccessBySmsVerifyLogin(UserLoginProcess* p) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  p->setProcessStep(std::nullopt, 208);
  if (auto receiver = receiverOf(*p)) receiver->SmsCodeSuccessBySmsVerifyLogin(p->dwProcessIndex());
  p->disconnect();
  p->iInProcess = 0;
}

void SorvSdk::protocolLoginError(UserLoginProcess* p, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  SORV_LOG(2, "SMS code error: result %d, code %u", result,
           errInfo ? static_cast<unsigned>(errInfo->wErrorCode()) : 0u);
  p->setProcessStep(std::nullopt, static_cast<int16_t>(result));
  auto receiver = receiverOf(*p);
  // Result 216 belongs to the SMS verification login and has its own callback. It returns at once,
  // leaving the connection and the in-flight mark as they are; other results close the connection
  // and upload the report.
  if (result == 216) {
    if (receiver) receiver->inputSmsCodeErrorBySmsVerifyLogin(std::move(errInfo), p->dwProcessIndex());
    return;
  }
  if (receiver) receiver->inputSmsCodeError(std::move(errInfo), p->dwProcessIndex());
  p->disconnect();
  p->iInProcess = 0;
  if (p->uploadLog(this) != 0) SORV_LOG(3, "process report not uploaded");
}

// Prepares the next request and sends nothing itself: it finds salt and seed in the reply, derives
// the values, puts the result in the 0x401 record and notes which process they belong to. On
// false, neither the 0x401 record nor the flag has been set by this call.
bool SorvSdk::negotiateSecGUID(UserLoginProcess& process) {
  sorvelPlatformInfo->resetSecGUIDParam();
  std::optional<Bytes> salt, seed;
  // If several result records carry the same tag, the last one visited wins. The basic records
  // below only fill what is still missing and never replace a value found here.
  for (const auto& [tagText, byAppid] : process.reslutSigTlvList()) {
    for (const auto& [appidText, record] : byAppid) {
      if (!record) continue;
      const auto* b = bufferOf(record);
      if (!b) continue;
      if (record->wTlvT == 0x402) salt = *b;
      if (record->wTlvT == 0x403) seed = *b;
    }
  }
  // The reply's own records count too (the engine keeps them among the basic records).
  if (!salt)
    if (auto r = process.basicTlvByTag(0x402); r && bufferOf(r)) salt = *bufferOf(r);
  if (!seed)
    if (auto r = process.basicTlvByTag(0x403); r && bufferOf(r)) seed = *bufferOf(r);
  if (!salt || !seed) {
    SORV_LOG(2, "secure-GUID negotiation: salt or seed missing");
    return false;
  }
  if (!sorvelPlatformInfo->generateSecGUID_SecG(*salt, *seed)) {
    SORV_LOG(1, "secure-GUID values not made");
    return false;
  }
  auto secG = sorvelPlatformInfo->SecG();
  if (!secG) return false;
  basicRecord<SorvTlv_Buff>(process, 0x401)->acSigBuff = *secG;
  // Marks the values as waiting to be saved. keepLoginTraces stores them once the login with this
  // index succeeds.
  sorvelPlatformInfo->setDwSecGUIDFlag(1);
  sorvelPlatformInfo->setDwSecGUIDTag(static_cast<uint32_t>(process.dwProcessIndex()));
  return true;
}

void SorvSdk::protocolNegotiateSecGUID(UserLoginProcess* p) {
  if (!p) return;
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  UserLoginProcess& process = *p;
  process.resetEcdhBackSig();
  process.iLoginState = kSorvStateIdle;
  process.iInProcess = 0;
  int32_t code = 0;
  // Both a failed preparation and a failed send end in the same failure report below; only the
  // send supplies a code other than 0.
  if (negotiateSecGUID(process)) {
    const int sent = process.negotiateSecGUID();
    if (sent == 0) {
      // Out: marked in flight so that nothing else is sent over it until its reply.
      process.iInProcess = 1;
      return;
    }
    code = sent;
  }
  // Result 0 when the preparation failed: the receiver must treat any failure call as a failure.
  forwardLoginFailed(process, code, SorvErrInfo::makeByLibrary(static_cast<uint32_t>(code), kWordingLoginFailedAndTry));
  resetProcess(process);
  process.setProcessEnd(std::string("login"), static_cast<int16_t>(code));
}

// ---------------------------------------------------------------------------------------------
// Failure forwarders

void SorvSdk::forwardLoginFailed(UserLoginProcess& process, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  auto receiver = receiverOf(process);
  // A receiver that does not answer this optional method is skipped silently, so the failure is
  // then visible only through the process record and return codes.
  if (receiver && receiver->answers(SorvCallbackProtocol::Method::LoginFailed))
    receiver->loginFailed(result, std::move(errInfo), process.dwProcessIndex());
}

void SorvSdk::forwardQuickLoginFailed(UserLoginProcess& process, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  // Looked up from the process at the time of the call, which is why callers forward before they
  // reset it.
  auto receiver = receiverOf(process);
  if (receiver && receiver->answers(SorvCallbackProtocol::Method::QuickLoginFailed))
    receiver->quickLoginFailed(result, std::move(errInfo), process.dwProcessIndex());
}

void SorvSdk::forwardSmsVerifyLoginFailed(UserLoginProcess& process, int32_t result,
                                          std::shared_ptr<SorvErrInfo> errInfo) {
  // Used for SMS states only, with the unmapped result from protocolLoginFailed.
  auto receiver = receiverOf(process);
  if (receiver && receiver->answers(SorvCallbackProtocol::Method::SmsVerifyLoginFailed))
    receiver->SmsVerifyLoginFailed(result, std::move(errInfo), process.dwProcessIndex());
}

}  // namespace sorvel
