// The second flow's outcomes: the replies by command and code, and the one resend after 180.

#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/register/RegisterCmd_0x6.h"
#include "login/register/RegisterCmds.h"
#include "login/register/SorvRegisterSdk_v2.h"

namespace sorvel {

namespace {
using Method = SorvRegisterDelegate_v2::Method;
constexpr uint8_t kCodeWrongCode = 118;
// The values of regType that handleCreation tells apart. registerEmailHandleOpenURL tests the same
// e-mail value as a plain 3, so the two must change together.
constexpr int kTypeNumber = 0;
constexpr int kTypePhone = 1;
constexpr int kTypeEmail = 3;
constexpr int kTypeNumberByPhone = 4;

bool isPasswordRefusal(uint8_t code) { return code == 1 || code == 2 || code == 3 || code == 126; }
}  // namespace

// Copies the URL and notice, so the closure no longer needs the command when it runs. A delegate
// that does not answer the longer form gets the URL without the notice.
void SorvRegisterSdk_v2::reportJumpUrl(Reports& reports, const RegisterCmd& cmd) const {
  report(reports, [url = cmd.jumpUrl, notice = cmd.noticeInfo](SorvRegisterDelegate_v2& d) {
    if (d.answers(Method::RegReqFailedJumpUrlWithMsg)) {
      d.regReqFailed_jumpUrl(url, notice);
    } else {
      d.regReqFailed_jumpUrl(url);
    }
  });
}

// Phone submission (0xa) and resend (0x4).
void SorvRegisterSdk_v2::handleRequestReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) {
  s.iRegState = SorvRegisterState::kIdle;
  switch (cmd.cReplayCode) {
    case 0: report(reports, [t = cmd.returnInfo](SorvRegisterDelegate_v2& d) { d.regReqSmsCode_secc(t); }); return;
    case 2: {
      // The user sends a text of ours, whose digest then proves the phone.
      const auto digits = SorvRandIntStr(kUpSmsDigits);
      if (!digits) {
        reports.push_back(failedReport(kFailedUnreadable, std::nullopt));
        return;
      }
      // Set only once the digits exist; a failed draw above leaves the state idle. The command,
      // userCode and the delegate get the same digits, so the text the user sends matches what the
      // flow keeps.
      s.iRegState = SorvRegisterState::kUpSms;
      cmd.upSmsMsg = *digits;
      s.userCode = *digits;
      report(reports, [n = cmd.upSmsNo, m = *digits](SorvRegisterDelegate_v2& d) { d.regReqSmsCode_needUpSms(n, m); });
      return;
    }
    case 3: reportJumpUrl(reports, cmd); return;
    case 5: {
      // Only the resend carries these times; the phone submission reports 0, 0.
      const auto* resend = dynamic_cast<const RegisterCmd_0x4*>(&cmd);
      const uint16_t next = resend ? resend->wNextResendTime : 0, total = resend ? resend->wTotalTimeOver : 0;
      report(reports, [next, total](SorvRegisterDelegate_v2& d) { d.regReqSmsCode_nextResentTime(next, total); });
      return;
    }
    default: reports.push_back(failedReport(kFailedReply, cmd.noticeInfo)); return;
  }
}

void SorvRegisterSdk_v2::handleUpSmsReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) const {
  s.iRegState = SorvRegisterState::kIdle;
  const auto& check = static_cast<const RegisterCmd_0x3&>(cmd);
  switch (cmd.cReplayCode) {
    case 0: report(reports, [](SorvRegisterDelegate_v2& d) { d.regCheckUpSms_secc(); }); return;
    case 3: reportJumpUrl(reports, cmd); return;
    case 4:
      // Not received yet: the one code that puts kUpSms back, with the times for the next check.
      // The others leave the state idle.
      s.iRegState = SorvRegisterState::kUpSms;
      report(reports, [next = check.wNextCheckTime, total = check.wTotalTimeOver](SorvRegisterDelegate_v2& d) {
        d.regCheckUpSms_notRecv(next, total);
      });
      return;
    case kCodeWrongCode:
      report(reports, [n = cmd.noticeInfo](SorvRegisterDelegate_v2& d) { d.regCheckUpSms_codeFailed(n); });
      return;
    default: reports.push_back(failedReport(kFailedReply, cmd.noticeInfo)); return;
  }
}

void SorvRegisterSdk_v2::handleCheckReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) const {
  s.iRegState = SorvRegisterState::kIdle;
  const uint8_t code = cmd.cReplayCode;
  // Codes above 3 leave regAccount as it was; 0 to 3 replace it with the reply's queryStr, or with
  // an empty text when there is none.
  if (code > 3) {
    reports.push_back(failedReport(kFailedReply, cmd.noticeInfo));
    return;
  }
  s.regAccount = static_cast<const RegisterCmd_0x7&>(cmd).queryStr.value_or("");
  // Codes 0 and 2 are successes with flags 1 and 0; codes 1 and 3 below are refusals with flags 1
  // and 0. So code 2 calls regCheck_secc(0), and code 3 the failure call with flag 0.
  if (code == 0 || code == 2) {
    report(reports, [flag = code == 0 ? 1 : 0](SorvRegisterDelegate_v2& d) { d.regCheck_secc(flag); });
    return;
  }
  const int32_t flag = code == 1 ? 1 : 0;
  report(reports, [flag, code, n = cmd.noticeInfo](SorvRegisterDelegate_v2& d) {
    if (d.answers(Method::RegCheckAccountFailedWithCode)) {
      d.regCheck_accountFailed(flag, code, n);
    } else {
      d.regCheck_accountFailed(flag, n);
    }
  });
}

void SorvRegisterSdk_v2::handleCreation(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) const {
  s.iRegState = SorvRegisterState::kIdle;
  const auto& creation = static_cast<const RegisterCmd_0x6&>(cmd);
  if (isPasswordRefusal(creation.cReplayCode)) {
    report(reports, [n = creation.noticeInfo](SorvRegisterDelegate_v2& d) { d.regGetAcctount_pwdFailed(n); });
    return;
  }
  if (creation.cReplayCode != 0) {
    reports.push_back(failedReport(kFailedReply, creation.noticeInfo));
    return;
  }
  const std::string number = std::to_string(creation.llUin);
  if (s.regType == kTypeEmail) {
    // E-mail creation reports the activation URL only. regGetAcctount_secc follows when
    // registerEmailHandleOpenURL accepts the link, which needs this command still in regNowCmd,
    // with code 0 and its password.
    storeKsid(creation.freeSigData, s.regAccount);
    report(reports, [u = creation.jumpEmailUrl](SorvRegisterDelegate_v2& d) { d.regEmailActivation_secc(u); });
  } else if (s.regType == kTypeNumber || s.regType == kTypeNumberByPhone) {
    storeKsid(creation.freeSigData, number);
    report(reports, [number, pwd = creation.userPwd](SorvRegisterDelegate_v2& d) {
      d.regGetAcctount_secc(number, number, pwd);
    });
  } else {
    storeKsid(creation.freeSigData, s.regAccount);
    const bool phone = s.regType == kTypePhone;
    // regAccount comes first here and the number second. For a phone, the signature call follows
    // the success call, and only if the delegate answers it.
    report(reports, [account = s.regAccount, number, pwd = creation.userPwd, phone,
                     sig = creation.msgValidSig](SorvRegisterDelegate_v2& d) {
      d.regGetAcctount_secc(account, number, pwd);
      if (phone && d.answers(Method::RegPhoneNoActivationSecc)) d.regPhoneNoActivation_secc(sig);
    });
  }
}

// Clears the resend bookkeeping, then picks the handler by wCmd. The handlers downcast unchecked
// on the strength of that choice, so a case must match the command's real type. Outcomes are only
// gathered in `reports`, since no delegate may be called under the state's lock.
void SorvRegisterSdk_v2::handleReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) {
  retryTimes = 0;
  // The saved code and password served the one resend this command could have had.
  retryParams_smsCode.reset();
  retryParams_userPwd.reset();
  switch (cmd.wCmd) {
    case 0xa:
    case 0x4: handleRequestReply(s, cmd, reports); return;
    case 0x3: handleUpSmsReply(s, cmd, reports); return;
    case 0x5:
      s.iRegState = SorvRegisterState::kIdle;
      if (cmd.cReplayCode == 0) {
        report(reports, [](SorvRegisterDelegate_v2& d) { d.regCheckSmsCode_secc(); });
      } else if (cmd.cReplayCode == 3) {
        reportJumpUrl(reports, cmd);
      } else if (cmd.cReplayCode == kCodeWrongCode) {
        report(reports, [n = cmd.noticeInfo](SorvRegisterDelegate_v2& d) { d.regCheckSmsCode_codeFailed(n); });
      } else {
        reports.push_back(failedReport(kFailedReply, cmd.noticeInfo));
      }
      return;
    case 0x6: handleCreation(s, cmd, reports); return;
    case 0x7: handleCheckReply(s, cmd, reports); return;
    default:
      // A command this flow never sends (the first flow's, on this carrier).
      s.iRegState = SorvRegisterState::kIdle;
      reports.push_back(failedReport(kFailedUnreadable, std::nullopt));
      return;
  }
}

// Builds the call that repeats regNowCmd, without making it. The saved arguments are copied into
// the closure, a missing one as an empty text. It holds a plain `this`, so it must run while the
// flow object lives. Null means there is nothing to repeat.
SorvRegisterFlow::Resend SorvRegisterSdk_v2::resendOf(const SorvRegisterState& s) {
  if (!s.regNowCmd) return nullptr;
  switch (s.regNowCmd->wCmd) {
    case 0x3: return [this, phone = retryParams_phoneNo.value_or("")] { return checkUpSmsState(phone, true); };
    case 0x4: return [this] { return resendSms(true); };
    case 0x5: return [this, code = retryParams_smsCode.value_or("")] { return submitSmsCode(code, true); };
    case 0x6: {
      // An SMS-verify registration goes again as one, for the same sub-app.
      const auto& creation = static_cast<const RegisterCmd_0x6&>(*s.regNowCmd);
      if (creation.cSmsVerifyLoginFlag == 1) {
        return [this, sub = creation.dwSubAppid] { return getSmsVerifyLoginAccount(sub, true); };
      }
      return [this, pwd = retryParams_userPwd.value_or("")] { return getAccount(pwd, true); };
    }
    case 0x7:
      return [this, account = retryParams_account.value_or(""), type = retryParams_type] {
        return checkAccount(account, type, true);
      };
    case 0xa:
      return [this, phone = retryParams_phoneNo.value_or(""), name = retryParams_appName.value_or(""),
              ver = retryParams_appVer.value_or("")] { return submitPhoneNo(phone, name, ver, true); };
    default: return nullptr;
  }
}

// Turns a failed transfer into a resend or a report, not both. The first kTranEcdhRefused takes
// retryTimes from 0 to 1 and returns the closure; a refusal that finds 1 there is reported as
// kFailedReply and returns null. The resend is handed back, not made here, because the state's
// lock must not be held across a call of the carrier.
SorvRegisterFlow::Resend SorvRegisterSdk_v2::handleFailure(SorvRegisterState& s, int32_t result,
                                                           const std::optional<std::string>& msg, Reports& reports) {
  SORV_LOG(2, "retryTimes=%d", static_cast<int>(retryTimes));
  if (result == kTranEcdhRefused && retryTimes == 0) {
    retryTimes = 1;
    // An up-SMS check belongs to the kUpSms step, so that state is back in place before the check
    // is repeated.
    if (s.regNowCmd && s.regNowCmd->wCmd == 0x3) s.iRegState = SorvRegisterState::kUpSms;
    if (auto resend = resendOf(s)) {
      SORV_LOG(2, "tranFailed ecdh disabled,regNowCmd.wCmd=%d", static_cast<int>(s.regNowCmd->wCmd));
      return resend;
    }
    s.iRegState = SorvRegisterState::kIdle;
  }
  // A missing server counts as a network failure. Other results, a second 180 included, reach the
  // app as kFailedReply; the message is passed on either way.
  const bool network = result == kFailedNetwork || result == kTranNoServer;
  reports.push_back(failedReport(result != kTranEcdhRefused && network ? kFailedNetwork : kFailedReply, msg));
  // No resend will follow, so the code and password are forgotten. The resend path above returns
  // before this and keeps them.
  retryParams_smsCode.reset();
  retryParams_userPwd.reset();
  return nullptr;
}

// Holds the delegate weakly and does not capture `this`: the report may run after the flow object
// is gone, and does nothing once the delegate is.
std::function<void()> SorvRegisterSdk_v2::failedReport(int32_t result, std::optional<std::string> msg) const {
  return [d = delegate_, result, msg = std::move(msg)] {
    if (auto p = d.lock()) p->regFailed(result, msg);
  };
}

}  // namespace sorvel
