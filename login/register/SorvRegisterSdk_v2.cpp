/*
 * Builds the version-1 commands of the second registration flow. Each public step calls a private
 * form with resend set to false; the same form with true repeats the step after the server has
 * refused the key. The commit part of a step saves its arguments for such a repeat and, on a fresh
 * call, clears the retry count. Later steps draw on what earlier ones left in the shared state:
 * regNowCmd for the token, userCode for the proven SMS code and regAccount for the checked
 * account.
 */
#include "login/register/SorvRegisterSdk_v2.h"

#include "login/core/MemSig.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/register/RegisterCmd_0x6.h"
#include "login/register/RegisterCmds.h"
#include "login/sdk/SorvLoginObject.h"
#include "login/sdk/SorvSdk.h"

namespace sorvel {

namespace {
constexpr uint16_t kVersion = 1;
constexpr uint32_t kTgtBitmap = 0x40;
// Tags of the extra records in the phone command, written by addDeviceRecords.
constexpr uint16_t kRecordAccount = 2;
constexpr uint16_t kRecordTgt = 3;
constexpr uint16_t kRecordGuid = 4;
constexpr int kTypeEmail = 3;
// Known to this client alone: the account check sends it as query type 1, while regType keeps 4.
constexpr int kTypeNumberByPhone = 4;

std::optional<std::string> bundleIdentifier() {
  return sorvelPlatformInfo ? sorvelPlatformInfo->appMainBundleIndentify() : std::nullopt;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }
}  // namespace

std::shared_ptr<SorvRegisterSdk_v2> SorvRegisterSdk_v2::initWithRegSorvelSdk(
    const std::shared_ptr<SorvSdk_v2>& sdk, int country, int language, uint32_t appid,
    std::weak_ptr<SorvRegisterDelegate_v2> delegate) {
  auto flow = std::make_shared<SorvRegisterSdk_v2>(Private{}, sdk, std::move(delegate));
  // The registration state is shared between flows, so values set for an earlier one would
  // otherwise leak into this one. For the same reason the three setters below must be called after
  // this factory, not before.
  flow->start(country, language, appid, [](SorvRegisterState& s) {
    s.dwAutoOpenDevLockFlag = 0;
    s.regAppUrl.reset();
    s.userNick.reset();
  });
  return flow;
}

SorvRegisterSdk_v2::SorvRegisterSdk_v2(Private, std::weak_ptr<SorvSdk_v2> sdk,
                                       std::weak_ptr<SorvRegisterDelegate_v2> delegate)
    : SorvRegisterFlow(kVersion, std::move(sdk)), delegate_(std::move(delegate)) {}

// Like the nick and the device-lock flag, the URL is read when the account creation command is
// built, so setting it after that step has no effect on the command.
void SorvRegisterSdk_v2::setAppUrl(std::optional<std::string> url) {
  SorvRegisterShared::with([&](SorvRegisterState& s) { s.regAppUrl = std::move(url); });
}

void SorvRegisterSdk_v2::setUserNick(std::optional<std::string> nick) {
  SorvRegisterShared::with([&](SorvRegisterState& s) { s.userNick = std::move(nick); });
}

void SorvRegisterSdk_v2::setRegDevLockFlag(uint32_t flag) {
  SorvRegisterShared::with([&](SorvRegisterState& s) { s.dwAutoOpenDevLockFlag = flag; });
}

// The public forms pass false, which marks a new attempt and gives it a fresh retry count.
int32_t SorvRegisterSdk_v2::registerCheckAccount(const std::string& account, int type) {
  return checkAccount(account, type, false);
}
int32_t SorvRegisterSdk_v2::registerSubmitPhoneNo(const std::string& phone, const std::string& appName,
                                                  const std::string& appVer) {
  return submitPhoneNo(phone, appName, appVer, false);
}
int32_t SorvRegisterSdk_v2::registerCheckUpSmsState(const std::string& phone) { return checkUpSmsState(phone, false); }
int32_t SorvRegisterSdk_v2::registerResendSms() { return resendSms(false); }
int32_t SorvRegisterSdk_v2::registerSubmitSmsCode(const std::string& code) { return submitSmsCode(code, false); }
int32_t SorvRegisterSdk_v2::registerGetAccount(const std::string& password) { return getAccount(password, false); }
int32_t SorvRegisterSdk_v2::registerGetSmsVerifyLoginAccount(uint32_t subAppid) {
  return getSmsVerifyLoginAccount(subAppid, false);
}

int32_t SorvRegisterSdk_v2::checkAccount(const std::string& account, int type, bool resend) {
  return sendStep(
      [&](SorvRegisterState& s, Step& step) {
        if (!inState(s, SorvRegisterState::kIdle)) return kCodeWrongState;
        if (type == kTypeEmail && !checkEmailFormat(account)) {
          SORV_LOG(1, "register account is no e-mail address");
          return kCodeBadEmail;
        }
        auto cmd = std::make_shared<RegisterCmd_0x7>();
        cmd->cQueryType = type == kTypeNumberByPhone ? 1 : static_cast<uint8_t>(type);
        cmd->queryStr = account;
        cmd->dwAppid = s.dwRegAppid;
        step.cmd = cmd;
        step.state = SorvRegisterState::kCheckSent;
        step.commit = [this, account, type, resend](SorvRegisterState& st) {
          st.regType = type;
          st.checkPhoneNo = account;
          retryParams_account = account;
          retryParams_type = type;
          // A resend must not clear the count; otherwise each repeat would look like a first
          // attempt and the limit on resends would never be reached.
          if (!resend) retryTimes = 0;
        };
        return 0;
      },
      resend);
}

// Adds what the device knows about its last sign-in. The look-up is optional: if any part of it
// fails, records 2 and 3 are left out and the phone command still goes.
void SorvRegisterSdk_v2::addDeviceRecords(RegisterCmd_0xa& cmd, uint32_t appid, bool withTicket) const {
  std::optional<std::string> number;
  std::optional<std::vector<uint8_t>> tgt;
  const SorvLoginObject object = sdk();
  std::shared_ptr<SorvSdk> holder;
  SorvSdk* main = SorvMainObjectOf(object, holder);
  // The work on the login queue fills number and tgt by reference, and they are read straight
  // afterwards, so this call has to wait until that work is done.
  if (main && sorvelPlatformInfo) {
    // The ticket store is the run queue's.
    (void)SorvRunOnLoginQueue(
        object,
        [&] {
          const auto last = sorvelPlatformInfo->lastLoginUserAccount();
          if (!last || last->empty()) return 0;
          const auto text = main->numberTextOf(SorvSdk::trim(*last));
          if (!text || text->empty()) return 0;
          std::vector<std::shared_ptr<MemSig>> sigs;
          // Without a usable ticket for this appid the account number is not set either, so a
          // signed-in account whose ticket is missing is not mentioned at all.
          if (!main->userSigArray(sigs, *text, appid, kTgtBitmap, 0, nullptr, -1)) return 0;
          for (const auto& sig : sigs) {
            // There is no break, so if several entries carry this name the last one is used.
            if (sig && sig->sigName == "TGT") {
              number = text;
              tgt = sig->sig;
            }
          }
          return 0;
        },
        0, "last account look-up");
  }
  if (number) {
    cmd.setTlv(kRecordAccount, bytesOf(*number));
    // Nested under the number, so a ticket never goes without the account it belongs to. On a
    // resend the account record still goes, but not the ticket.
    if (withTicket && tgt && !tgt->empty()) cmd.setTlv(kRecordTgt, *tgt);
  }
  // Independent of the look-up above: the GUID goes even when nobody has signed in on this device.
  if (sorvelPlatformInfo) cmd.setTlv(kRecordGuid, sorvelPlatformInfo->guid());
}

int32_t SorvRegisterSdk_v2::submitPhoneNo(const std::string& phone, const std::string& appName,
                                          const std::string& appVer, bool resend) {
  // Built before sendStep because collecting the device records waits on the login queue. The
  // appid is therefore read in a short access of its own, and the state is not held during that
  // wait.
  auto cmd = std::make_shared<RegisterCmd_0xa>();
  // A resend goes with the server's key refused, its body's key in clear: the ticket stays home.
  const uint32_t appid = SorvRegisterShared::with([](const SorvRegisterState& s) { return s.dwRegAppid; });
  addDeviceRecords(*cmd, appid, !resend);
  return sendStep(
      [&](SorvRegisterState& s, Step& step) {
        if (!inState(s, SorvRegisterState::kIdle)) return kCodeWrongState;
        // Looser than the first flow: for type 1 the phone need not equal the checked account, but
        // an account must have been checked unless the type is 0.
        if (s.regType != 0 && s.regAccount.empty()) {
          SORV_LOG(1, "check phone and ID account fail");
          return kCodeWrongState;
        }
        fillPhone(*cmd, s, phone, appVer);
        // Here the caller's app name is sent, whereas the first flow puts the bundle identifier in
        // this field.
        cmd->appName = appName;
        step.cmd = cmd;
        step.state = SorvRegisterState::kPhoneSent;
        step.commit = [this, phone, appName, appVer, resend](SorvRegisterState& st) {
          if (!st.checkPhoneNo) st.checkPhoneNo = phone;
          retryParams_phoneNo = phone;
          retryParams_appName = appName;
          retryParams_appVer = appVer;
          if (!resend) retryTimes = 0;
        };
        return 0;
      },
      resend);
}

int32_t SorvRegisterSdk_v2::checkUpSmsState(const std::string& phone, bool resend) {
  return sendStep(
      [&](SorvRegisterState& s, Step& step) {
        if (!inState(s, SorvRegisterState::kUpSms) || !hasToken(s)) return kCodeWrongState;
        auto cmd = std::make_shared<RegisterCmd_0x3>();
        cmd->tokenData = s.regNowCmd->tokenData;
        cmd->phoneNo = phone;
        // The check concerns the text the user was told to send, so that text is taken over from
        // the last command along with the token.
        cmd->upSmsMsg = s.regNowCmd->upSmsMsg;
        step.cmd = cmd;
        step.state = SorvRegisterState::kUpSms;
        step.commit = [this, phone, resend](SorvRegisterState&) {
          retryParams_phoneNo = phone;
          if (!resend) retryTimes = 0;
        };
        return 0;
      },
      resend);
}

// Has no arguments to save for a repeat; the token is read again from regNowCmd each time.
int32_t SorvRegisterSdk_v2::resendSms(bool resend) {
  return sendStep(
      [&](SorvRegisterState& s, Step& step) {
        if (!inState(s, SorvRegisterState::kIdle) || !hasToken(s)) return kCodeWrongState;
        auto cmd = std::make_shared<RegisterCmd_0x4>();
        cmd->tokenData = s.regNowCmd->tokenData;
        step.cmd = cmd;
        step.state = SorvRegisterState::kResendSent;
        step.commit = [this, resend](SorvRegisterState&) {
          if (!resend) retryTimes = 0;
        };
        return 0;
      },
      resend);
}

int32_t SorvRegisterSdk_v2::submitSmsCode(const std::string& code, bool resend) {
  return sendStep(
      [&](SorvRegisterState& s, Step& step) {
        if (!inState(s, SorvRegisterState::kIdle) || !hasToken(s)) return kCodeWrongState;
        auto cmd = std::make_shared<RegisterCmd_0x5>();
        cmd->tokenData = s.regNowCmd->tokenData;
        cmd->msgCode = code;
        step.cmd = cmd;
        step.state = SorvRegisterState::kCodeSent;
        step.commit = [this, code, resend](SorvRegisterState& st) {
          // Kept in the shared state as well as for a resend, because the account creation reads
          // it from there. That spares it from looking for the code in the type of the last
          // command, as the first flow does.
          st.userCode = code;
          retryParams_smsCode = code;
          if (!resend) retryTimes = 0;
        };
        return 0;
      },
      resend);
}

namespace {
// The account creation's fields both forms share.
std::shared_ptr<RegisterCmd_0x6> creationCommand(const SorvRegisterState& s) {
  // Callers still have to set the password fields and cSmsVerifyLoginFlag, which differ between
  // the two forms. Without a userCode, as in an e-mail registration, the command goes without a
  // token.
  auto cmd = std::make_shared<RegisterCmd_0x6>();
  // The phone was proved with a code: the token of that proof goes with it, and the code keys it.
  if (s.userCode && s.regNowCmd) cmd->tokenData = s.regNowCmd->tokenData;
  cmd->cLang = s.cRegLang;
  cmd->msgCode = s.userCode;
  cmd->regAccount = s.regAccount;
  // The type goes unmapped here: type 4 is sent as 4, although the account check sent it as 1.
  cmd->cForceFlag = static_cast<uint8_t>(s.regType);
  cmd->appUrl = s.regAppUrl;
  cmd->userNick = s.userNick;
  cmd->dwOpenDevLockFlag = s.dwAutoOpenDevLockFlag;
  return cmd;
}
}  // namespace

int32_t SorvRegisterSdk_v2::getAccount(const std::string& password, bool resend) {
  return sendStep(
      [&](SorvRegisterState& s, Step& step) {
        // No token is demanded, unlike in the first flow, since an e-mail registration reaches
        // this step without one.
        if (!inState(s, SorvRegisterState::kIdle)) return kCodeWrongState;
        auto cmd = creationCommand(s);
        cmd->cSmsVerifyLoginFlag = 0;
        cmd->userPwd = password;
        step.cmd = cmd;
        step.state = SorvRegisterState::kCodeSent;
        step.commit = [this, password, resend](SorvRegisterState&) {
          retryParams_userPwd = password;
          if (!resend) retryTimes = 0;
        };
        return 0;
      },
      resend);
}

int32_t SorvRegisterSdk_v2::getSmsVerifyLoginAccount(uint32_t subAppid, bool resend) {
  // Made before sendStep, so that a failure can return before any command is built. A resend calls
  // this again and so goes out with a newly generated password.
  const auto password = SorvRandPasswd(kSmsVerifyPasswordLength);
  if (!password) {
    SORV_LOG(1, "no login password made for the SMS-verify registration");
    // A resend starts while the flow still counts as waiting for a reply. As sendStep is not
    // reached on this path, the state has to be released here, or later steps would be turned away
    // as busy. A fresh call has changed nothing yet and needs no such clean-up.
    if (resend) {
      SorvRegisterShared::with([](SorvRegisterState& s) {
        s.iRegState = SorvRegisterState::kIdle;
        s.awaitingReply = false;
      });
    }
    return kCodeNotBuilt;
  }
  return sendStep(
      [&](SorvRegisterState& s, Step& step) {
        if (!inState(s, SorvRegisterState::kIdle)) return kCodeWrongState;
        auto cmd = creationCommand(s);
        cmd->cSmsVerifyLoginFlag = 1;
        cmd->dwSubAppid = subAppid;
        cmd->userPwd = std::string();
        cmd->mGuid = sorvelPlatformInfo ? sorvelPlatformInfo->guid() : std::vector<uint8_t>{};
        // The generated password travels as raw bytes in its own field, next to the GUID of this
        // device.
        cmd->mPassWord = bytesOf(*password);
        cmd->appName = bundleIdentifier();
        step.cmd = cmd;
        step.state = SorvRegisterState::kCodeSent;
        // Copies regAccount while the command is being built, so the clearing below concerns the
        // account that was sent.
        step.commit = [this, resend, account = s.regAccount](SorvRegisterState&) {
          if (!resend) retryTimes = 0;
          // The login that follows looks the phone up again. Gone before the package goes: its
          // reply, and a login started from the reply's callback, may come before the send returns.
          if (!sorvelPlatformInfo) return;
          // If the account does not convert to a phone name, no stored entry is touched.
          if (auto name = SorvelPlatformInfo::PhoneNoConvert(account)) sorvelPlatformInfo->clearNameToUin(*name);
        };
        return 0;
      },
      resend);
}

}  // namespace sorvel
