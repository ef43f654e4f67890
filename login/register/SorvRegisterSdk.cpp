/*
 * Runs the first registration flow: each public step hands sendStep a callback that checks the
 * shared state, builds one command and names the state to wait in; handleReply later turns the
 * answer into the next state and a delegate call. Steps are linked through regNowCmd, whose token
 * is copied into the command that follows. The usual order is account check, phone number, picture
 * or uplink SMS if asked for, SMS code, then password. Apart from a picture request or an uplink
 * SMS wait, replies return the state to idle, which lets the next step start.
 */
#include "login/register/SorvRegisterSdk.h"

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/register/RegisterCmd_0x6.h"
#include "login/register/RegisterCmds.h"

namespace sorvel {

namespace {
constexpr uint16_t kVersion = 0;
constexpr int32_t kAccountTaken = 22;    // account check, code 1
constexpr int32_t kAccountRefused = 21;  // account check, code 5
constexpr uint8_t kCodeWrongSmsCode = 118;

// Refusals that go to regStep3_pwdFailed; another nonzero creation code, say 4, ends in regFailed
// instead.
bool isPasswordRefusal(uint8_t code) { return code == 1 || code == 2 || code == 3 || code == 126; }
}  // namespace

// Builds the object and starts the flow in one go. The flow keeps just a weak reference to the
// delegate, so the caller must keep the delegate alive to hear results. The null last argument
// means there are no extra fields to reset at the start, unlike in the second flow.
std::shared_ptr<SorvRegisterSdk> SorvRegisterSdk::initWithRegSorvelSdk(const std::shared_ptr<SorvSdk_v2>& sdk,
                                                                       int country, int language, uint32_t appid,
                                                                       std::weak_ptr<SorvRegisterDelegate> delegate) {
  auto flow = std::make_shared<SorvRegisterSdk>(Private{}, sdk, std::move(delegate));
  flow->start(country, language, appid, nullptr);
  return flow;
}

// Public because make_shared has to reach it. It does not call start, so an object made directly
// would lack the country, language and appid set up by the factory.
SorvRegisterSdk::SorvRegisterSdk(Private, std::weak_ptr<SorvSdk_v2> sdk, std::weak_ptr<SorvRegisterDelegate> delegate)
    : SorvRegisterFlow(kVersion, std::move(sdk)), delegate_(std::move(delegate)) {}

int32_t SorvRegisterSdk::registerCheckAccount(const std::string& account, int type) {
  return sendStep([&](SorvRegisterState& s, Step& step) {
    if (!inState(s, SorvRegisterState::kIdle)) return kCodeWrongState;
    auto cmd = std::make_shared<RegisterCmd_0x7>();
    cmd->cQueryType = static_cast<uint8_t>(type);
    cmd->queryStr = account;
    cmd->dwAppid = s.dwRegAppid;
    step.cmd = cmd;
    step.state = SorvRegisterState::kCheckSent;
    // The account and type are written through commit rather than here, so a call turned away by
    // the state check leaves the earlier values alone. Both are captured by value, since commit
    // outlives this callback.
    step.commit = [account, type](SorvRegisterState& st) {
      st.checkPhoneNo = account;
      st.regType = type;
    };
    return 0;
  });
}

int32_t SorvRegisterSdk::registerSubmitPhoneNo(const std::string& phone, const std::string&,
                                               const std::string& appVer) {
  return sendStep([&](SorvRegisterState& s, Step& step) {
    if (!inState(s, SorvRegisterState::kIdle)) return kCodeWrongState;
    // Type 0 needs no earlier account check. Other types need the account that the check's reply
    // stored, and type 1 also needs the phone to be that very account: after a check of "A" with
    // type 1, submitting "B" returns kCodeWrongState and sends nothing.
    if ((s.regType != 0 && s.regAccount.empty()) || (s.regType == 1 && phone != s.regAccount)) {
      SORV_LOG(1, "check phone and ID account fail");
      return kCodeWrongState;
    }
    auto cmd = std::make_shared<RegisterCmd_0x1>();
    fillPhone(*cmd, s, phone, appVer);
    cmd->appName = sorvelPlatformInfo ? sorvelPlatformInfo->appMainBundleIndentify() : std::nullopt;
    step.cmd = cmd;
    step.state = SorvRegisterState::kPhoneSent;
    step.commit = [phone](SorvRegisterState& st) {
      // Keeps the value an earlier account check recorded; the phone fills the field when no check
      // has done so.
      if (!st.checkPhoneNo) st.checkPhoneNo = phone;
    };
    return 0;
  });
}

// Answers the picture from the last reply. The token and picSigData are copied from that reply's
// command so that the answer is tied to the picture the user saw.
int32_t SorvRegisterSdk::registerCheckPicCode(const std::string& answer, uint8_t type) {
  return sendStep([&](SorvRegisterState& s, Step& step) {
    if (!inState(s, SorvRegisterState::kNeedPicture) || !hasToken(s)) return kCodeWrongState;
    auto cmd = std::make_shared<RegisterCmd_0x2>();
    cmd->tokenData = s.regNowCmd->tokenData;
    cmd->picSigData = s.regNowCmd->picSigData;
    cmd->verifyCode = answer;
    cmd->cType = type;
    step.cmd = cmd;
    // Same state as before the send: a wrong answer can bring a new picture (reply code 1), and
    // this step then has to be open again.
    step.state = SorvRegisterState::kNeedPicture;
    return 0;
  });
}

// Asks whether the user's uplink SMS has arrived. It can be repeated: reply code 4 leaves the
// state at kUpSms, while code 0 moves it to idle, ready for the next step.
int32_t SorvRegisterSdk::registerCheckUpSmsState(const std::string& phone) {
  return sendStep([&](SorvRegisterState& s, Step& step) {
    if (!inState(s, SorvRegisterState::kUpSms) || !hasToken(s)) return kCodeWrongState;
    auto cmd = std::make_shared<RegisterCmd_0x3>();
    cmd->tokenData = s.regNowCmd->tokenData;
    cmd->phoneNo = phone;
    step.cmd = cmd;
    step.state = SorvRegisterState::kUpSms;
    return 0;
  });
}

int32_t SorvRegisterSdk::registerResendSms() {
  return sendStep([&](SorvRegisterState& s, Step& step) {
    // Needs a token as well as the idle state, because idle alone also describes a flow in which
    // no phone number has been submitted yet.
    if (!inState(s, SorvRegisterState::kIdle) || !hasToken(s)) return kCodeWrongState;
    auto cmd = std::make_shared<RegisterCmd_0x4>();
    cmd->tokenData = s.regNowCmd->tokenData;
    step.cmd = cmd;
    step.state = SorvRegisterState::kResendSent;
    return 0;
  });
}

// Sends the code the user received, with the token of the step before. The command keeps the code
// in msgCode, where registerGetAccount finds it afterwards.
int32_t SorvRegisterSdk::registerSubmitSmsCode(const std::string& code) {
  return sendStep([&](SorvRegisterState& s, Step& step) {
    if (!inState(s, SorvRegisterState::kIdle) || !hasToken(s)) return kCodeWrongState;
    auto cmd = std::make_shared<RegisterCmd_0x5>();
    cmd->tokenData = s.regNowCmd->tokenData;
    cmd->msgCode = code;
    step.cmd = cmd;
    step.state = SorvRegisterState::kCodeSent;
    return 0;
  });
}

int32_t SorvRegisterSdk::registerGetAccount(const std::string& password) {
  return sendStep([&](SorvRegisterState& s, Step& step) {
    if (!inState(s, SorvRegisterState::kIdle) || !hasToken(s)) return kCodeWrongState;
    auto cmd = std::make_shared<RegisterCmd_0x6>();
    cmd->cLang = s.cRegLang;
    cmd->tokenData = s.regNowCmd->tokenData;
    // The code that proved the phone keys the command; an up-SMS check carries none.
    if (auto* sms = dynamic_cast<RegisterCmd_0x5*>(s.regNowCmd.get())) cmd->msgCode = sms->msgCode;
    // On another try after a refused password, regNowCmd is the earlier creation command and no
    // longer the SMS-code one, so the code is passed on from there.
    if (auto* earlier = dynamic_cast<RegisterCmd_0x6*>(s.regNowCmd.get())) cmd->msgCode = earlier->msgCode;
    cmd->userPwd = password;
    cmd->regAccount = s.regAccount;
    // The type of the account check goes along with regAccount; the reply handler uses the same
    // regType to decide which account text to report.
    cmd->cForceFlag = static_cast<uint8_t>(s.regType);
    step.cmd = cmd;
    // Shared with the SMS-code step. Replies are told apart by the command number in handleReply,
    // not by this state.
    step.state = SorvRegisterState::kCodeSent;
    return 0;
  });
}

// Common reply handling for commands 0x1 to 0x4. The state is set before the report is queued, so
// a delegate that calls the next step from its callback finds the matching state. Each report
// copies the fields it needs, because it runs after this method has returned.
void SorvRegisterSdk::handleStepReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) {
  const auto notice = cmd.noticeInfo;
  switch (cmd.cReplayCode) {
    case 0:
      s.iRegState = SorvRegisterState::kIdle;
      report(reports, [t = cmd.returnInfo](SorvRegisterDelegate& d) { d.regStep1_secc(t); });
      return;
    case 1:
      s.iRegState = SorvRegisterState::kNeedPicture;
      report(reports, [p = cmd.picData](SorvRegisterDelegate& d) { d.regStep1_needPic(p); });
      return;
    case 2:
      s.iRegState = SorvRegisterState::kUpSms;
      report(reports, [n = cmd.upSmsNo, m = cmd.upSmsMsg](SorvRegisterDelegate& d) { d.regStep1_upSms(n, m); });
      return;
    case 3:
      s.iRegState = SorvRegisterState::kIdle;
      report(reports, [u = cmd.jumpUrl](SorvRegisterDelegate& d) { d.regStep1_jumpUrl(u); });
      return;
    case 4: {
      // Only the up-SMS check carries these times; other commands report 0, 0.
      s.iRegState = SorvRegisterState::kUpSms;
      const auto* check = dynamic_cast<RegisterCmd_0x3*>(&cmd);
      // A null cast result means the command has no such fields, and both times then fall back to
      // 0.
      const uint16_t next = check ? check->wNextCheckTime : 0, total = check ? check->wTotalTimeOver : 0;
      report(reports, [next, total](SorvRegisterDelegate& d) { d.regStep1_notRecvUpSms(next, total); });
      return;
    }
    case 5: {
      s.iRegState = SorvRegisterState::kIdle;
      const auto* resend = dynamic_cast<RegisterCmd_0x4*>(&cmd);
      const uint16_t next = resend ? resend->wNextResendTime : 0, total = resend ? resend->wTotalTimeOver : 0;
      report(reports, [next, total](SorvRegisterDelegate& d) { d.regStep1_nextResentTime(next, total); });
      return;
    }
    // Any other code ends the step, not the object: code 9, for instance, gives regFailed with
    // kFailedReply and the server's notice, and the state is idle again.
    default:
      s.iRegState = SorvRegisterState::kIdle;
      reports.push_back(failedReport(kFailedReply, notice));
      return;
  }
}

void SorvRegisterSdk::handleCreation(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) {
  // The cast is unchecked; it relies on handleReply calling this for command 0x6 alone.
  auto& creation = static_cast<RegisterCmd_0x6&>(cmd);
  s.iRegState = SorvRegisterState::kIdle;
  if (creation.cReplayCode == 0) {
    // With type 0 the server assigns the number, so llUin 12345 is reported as "12345". With other
    // types the account is the one the user checked earlier. The same text names the entry in
    // storeKsid.
    const std::string account = s.regType == 0 ? std::to_string(creation.llUin) : s.regAccount;
    storeKsid(creation.freeSigData, account);
    report(reports, [account, pwd = creation.userPwd](SorvRegisterDelegate& d) { d.regStep3_secc(account, pwd); });
  } else if (isPasswordRefusal(creation.cReplayCode)) {
    report(reports, [n = creation.noticeInfo](SorvRegisterDelegate& d) { d.regStep3_pwdFailed(n); });
  } else {
    reports.push_back(failedReport(kFailedReply, creation.noticeInfo));
  }
}

// Dispatches on the command number and then on the reply code. Every path sets a state and queues
// exactly one report.
void SorvRegisterSdk::handleReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) {
  const auto notice = cmd.noticeInfo;
  const uint8_t code = cmd.cReplayCode;
  switch (cmd.wCmd) {
    case 0x1:
    case 0x2:
    case 0x3:
    case 0x4: handleStepReply(s, cmd, reports); return;
    case 0x5:
      s.iRegState = SorvRegisterState::kIdle;
      // After a wrong code the state is idle too, so the user can submit another one as long as a
      // token is held.
      if (code == 0) {
        report(reports, [](SorvRegisterDelegate& d) { d.regStep2_secc(); });
      } else if (code == kCodeWrongSmsCode) {
        report(reports, [notice](SorvRegisterDelegate& d) { d.regStep2_codeFailed(notice); });
      } else {
        reports.push_back(failedReport(kFailedReply, notice));
      }
      return;
    case 0x6: handleCreation(s, cmd, reports); return;
    case 0x7:
      s.iRegState = SorvRegisterState::kIdle;
      // The account is stored for codes 1 and 5 as well as for 0, so a later phone submission
      // passes the empty-account test even after regStep0_accountFailed. Code 1 is reported as 22
      // and code 5 as 21.
      if (code == 0 || code == 1 || code == 5) {
        s.regAccount = static_cast<RegisterCmd_0x7&>(cmd).queryStr.value_or("");
        if (code == 0) {
          report(reports, [](SorvRegisterDelegate& d) { d.regStep0_secc(); });
        } else {
          const int32_t err = code == 1 ? kAccountTaken : kAccountRefused;
          report(reports, [notice, err](SorvRegisterDelegate& d) { d.regStep0_accountFailed(notice, err); });
        }
      } else {
        reports.push_back(failedReport(kFailedReply, notice));
      }
      return;
    default:
      // A command this flow never sends (another flow's, on this carrier).
      s.iRegState = SorvRegisterState::kIdle;
      reports.push_back(failedReport(kFailedUnreadable, std::nullopt));
      return;
  }
}

// Returning null asks for no resend: this flow reports a failed transfer at once. The transfer's
// own result goes to the log, and the delegate receives kFailedReply without a text.
SorvRegisterFlow::Resend SorvRegisterSdk::handleFailure(SorvRegisterState&, int32_t result,
                                                        const std::optional<std::string>&, Reports& reports) {
  SORV_LOG(1, "register transfer failed: %d", result);
  reports.push_back(failedReport(kFailedReply, std::nullopt));
  return nullptr;
}

// Captures a copy of the weak delegate instead of this, so the report stays valid if the flow is
// destroyed first. If the delegate is gone by then, the report does nothing.
std::function<void()> SorvRegisterSdk::failedReport(int32_t result, std::optional<std::string> msg) const {
  return [d = delegate_, result, msg = std::move(msg)] {
    if (auto p = d.lock()) p->regFailed(result, msg);
  };
}

}  // namespace sorvel
