/*
 * Drives one registration at a time over state shared by the whole process. start claims that
 * state and gives it a new carrier; after that sendStep marks the state under the lock, sends
 * without it, and the carrier answers through transferSucceeded or transferFailed. awaitingReply
 * is the gate: it is set while a command is out, blocks other steps, and must be set for an
 * outcome to be accepted. Carriers are called outside the lock, and reports to the delegate are
 * collected under it and posted to the main queue afterwards.
 */
#include "login/register/SorvRegisterFlow.h"

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/register/RegisterCmds.h"
#include "platform/dispatch/Dispatch.h"

namespace sorvel {

namespace {

// What a step changes, put back when the carrier refuses it.
struct SavedSteps {
  int32_t iRegState = 0;
  std::shared_ptr<RegisterCmd> regNowCmd;
  std::string regAccount;
  int32_t regType = 0;
  std::optional<std::string> checkPhoneNo, userCode;

  explicit SavedSteps(const SorvRegisterState& s)
      : iRegState(s.iRegState),
        regNowCmd(s.regNowCmd),
        regAccount(s.regAccount),
        regType(s.regType),
        checkPhoneNo(s.checkPhoneNo),
        userCode(s.userCode) {}
  // Leaves awaitingReply and sendGeneration alone; the caller deals with the flag itself.
  void restore(SorvRegisterState& s) const {
    s.iRegState = iRegState;
    s.regNowCmd = regNowCmd;
    s.regAccount = regAccount;
    s.regType = regType;
    s.checkPhoneNo = checkPhoneNo;
    s.userCode = userCode;
  }
};

// A resend the carrier or the encoder refused, as the delegate hears it.
int32_t resendFailure(int32_t code) {
  // The step codes and the delegate's codes are separate sets whose numbers overlap, so they have
  // to be translated: a carrier's 18 becomes 1, while a wrong-state 6 falls through to 16.
  if (code == SorvRegisterFlow::kTranNoServer || code == SorvRegisterFlow::kFailedNetwork)
    return SorvRegisterFlow::kFailedNetwork;
  if (code == SorvRegisterFlow::kCodeNotBuilt) return SorvRegisterFlow::kFailedUnreadable;
  return SorvRegisterFlow::kFailedReply;
}

bool accepts(const SorvRegisterState& s, const RegisterTransfer& from) {
  // Compares identity, so a late outcome from a carrier that start has since replaced is dropped,
  // as is a second outcome for the same command. Call it with the lock held.
  if (s.regTransportSdk.get() != &from || !s.awaitingReply) {
    SORV_LOG(2, "register outcome with no command awaiting it: dropped");
    return false;
  }
  return true;
}

}  // namespace

SorvRegisterFlow::SorvRegisterFlow(uint16_t version, std::weak_ptr<SorvSdk_v2> sdk)
    : version_(version), sdk_(std::move(sdk)) {}

SorvRegisterFlow::~SorvRegisterFlow() {
  std::shared_ptr<RegisterTransfer> carrier;
  SorvRegisterShared::with([&](SorvRegisterState& s) {
    // A newer flow object owns the state now: it is not ours to clear.
    if (s.owner != this) return;
    // Moving the carrier out leaves the state without one, and buildStep then refuses steps with 6
    // until a flow starts again.
    carrier = std::move(s.regTransportSdk);
    s.clearProgress();
    s.regAppUrl.reset();
    s.userNick.reset();
    s.owner = nullptr;
  });
  if (carrier) carrier->reset();
}

void SorvRegisterFlow::start(int country, int language, uint32_t appid,
                             const std::function<void(SorvRegisterState&)>& more) {
  InitSorvelPlatformInfo();
  // weak_from_this is empty until a shared_ptr owns the object, so start must not be called from a
  // constructor, or the carrier would have no sink to report to.
  auto carrier = SorvRegisterShared::transferMaker()(sdk_, weak_from_this());
  std::shared_ptr<RegisterTransfer> previous;
  SorvRegisterShared::with([&](SorvRegisterState& s) {
    previous = std::exchange(s.regTransportSdk, carrier);
    // From here on the earlier flow's destructor finds another owner and leaves the state alone.
    s.owner = this;
    s.cRegCountry = static_cast<uint8_t>(country);
    s.cRegLang = static_cast<uint8_t>(language);
    s.dwRegAppid = appid;
    s.clearProgress();
    // Runs after clearProgress, which could otherwise wipe the values a flow sets here.
    if (more) more(s);
  });
  // The earlier object's carrier: nothing it still has out may reach the new registration.
  if (previous) previous->reset();
}

void SorvRegisterFlow::setCountry(int country, int language) {
  SorvRegisterShared::with([&](SorvRegisterState& s) {
    s.cRegCountry = static_cast<uint8_t>(country);
    s.cRegLang = static_cast<uint8_t>(language);
  });
}

void SorvRegisterFlow::setPicType(int type) {
  SorvRegisterShared::with([&](SorvRegisterState& s) { s.cRegPicType = static_cast<uint8_t>(type); });
}

void SorvRegisterFlow::resetRegProcess() {
  std::shared_ptr<RegisterTransfer> carrier;
  SorvRegisterShared::with([&](SorvRegisterState& s) {
    s.clearProgress();
    carrier = s.regTransportSdk;
  });
  // Reset outside the lock, like every call into the carrier here. The carrier stays in the state,
  // so a new step can follow without another start.
  if (carrier) carrier->reset();
}

std::optional<std::string> SorvRegisterFlow::phoneNoForReg() const {
  return SorvRegisterShared::with([](const SorvRegisterState& s) { return s.checkPhoneNo; });
}

bool SorvRegisterFlow::inState(const SorvRegisterState& s, int32_t state) {
  if (s.iRegState == state) return true;
  SORV_LOG(1, "Has in Process, return error");
  return false;
}

bool SorvRegisterFlow::hasToken(const SorvRegisterState& s) {
  if (!currentToken(s).empty()) return true;
  SORV_LOG(1, "Token error, return error");
  return false;
}

const RegisterCmd::Bytes& SorvRegisterFlow::currentToken(const SorvRegisterState& s) {
  // A static empty value, so the returned reference stays valid when there is no command.
  // Otherwise it refers into regNowCmd and should be used only under the lock.
  static const RegisterCmd::Bytes none;
  return s.regNowCmd ? s.regNowCmd->tokenData : none;
}

void SorvRegisterFlow::fillPhone(RegisterCmd_0x1& cmd, const SorvRegisterState& s, const std::string& phone,
                                 const std::string& appVer) {
  cmd.phoneNo = phone;
  cmd.appVer = appVer;
  cmd.osVer = sorvelPlatformInfo ? std::optional<std::string>(sorvelPlatformInfo->iosVer()) : std::nullopt;
  cmd.cCountry = s.cRegCountry;
  cmd.cLang = s.cRegLang;
  cmd.cSigType = s.cRegPicType;
  cmd.dwClientIp = 0;
  cmd.dwAppid = s.dwRegAppid;
}

void SorvRegisterFlow::storeKsid(const std::vector<uint8_t>& freeSig, const std::string& account) {
  if (!sorvelPlatformInfo) return;
  if (!sorvelPlatformInfo->setKsidToConfig(freeSig, account)) SORV_LOG(1, "new account's ksid not written");
}

int32_t SorvRegisterFlow::buildStep(SorvRegisterState& s, const Prepare& prepare, bool resend, Step& step,
                                    RegisterCmd::Bytes& package) const {
  // A resend holds the state reserved since its outcome; anything else waits for the outcome.
  if (s.awaitingReply != resend) {
    // A step while a command is out; or a resend whose reservation a reset took away.
    SORV_LOG(1, "Has in Process, return error");
    return kCodeWrongState;
  }
  int32_t code = s.regTransportSdk ? prepare(s, step) : kCodeWrongState;
  if (code == 0) {
    // Set before encode, because the layout of a command can depend on the version.
    step.cmd->wVer = version_;
    if (step.cmd->encode(package) != 0) {
      SORV_LOG(1, "register command %u not built", static_cast<unsigned>(step.cmd->wCmd));
      code = kCodeNotBuilt;
    }
  }
  // A refused resend ends the reservation that transferFailed made; without this the flag would
  // stay set and block all later steps. An ordinary step never held it, so nothing is undone.
  if (code != 0 && resend) {
    s.iRegState = SorvRegisterState::kIdle;
    s.awaitingReply = false;
  }
  return code;
}

int32_t SorvRegisterFlow::sendStep(const Prepare& prepare, bool resend) {
  Step step;
  RegisterCmd::Bytes package;
  std::shared_ptr<RegisterTransfer> carrier;
  std::optional<SavedSteps> saved;
  uint64_t generation = 0;
  const int32_t refused = SorvRegisterShared::with([&](SorvRegisterState& s) -> int32_t {
    if (const int32_t code = buildStep(s, prepare, resend, step, package)) return code;
    // Taken after the step is built and before the first change. Step.commit runs only once
    // encoding has succeeded, so a package that cannot be built does not bring its changes into
    // the state.
    saved.emplace(s);
    s.iRegState = step.state;
    s.regNowCmd = step.cmd;
    if (step.commit) step.commit(s);
    // Must be set before sending: the outcome comes on the carrier's queue, possibly before send
    // returns, and accepts would drop it otherwise.
    s.awaitingReply = true;
    generation = ++s.sendGeneration;
    // This copy keeps the carrier alive during send even if another thread replaces it in the
    // state.
    carrier = s.regTransportSdk;
    return 0;
  });
  if (refused != 0) return refused;

  SORV_LOG(3, "register command %u: %zu bytes", static_cast<unsigned>(step.cmd->wCmd), package.size());
  const int32_t result = carrier->send(package);
  if (result != 0) {
    SORV_LOG(1, "register command %u refused by the carrier: %d", static_cast<unsigned>(step.cmd->wCmd), result);
    SorvRegisterShared::with([&](SorvRegisterState& s) {
      // Only what this step changed, and only if no reset came in between.
      if (s.sendGeneration != generation || !s.awaitingReply) return;
      saved->restore(s);
      // The saved state belongs to the failed outcome being handled, so a refused resend ends idle
      // whatever was saved.
      if (resend) s.iRegState = SorvRegisterState::kIdle;
      s.awaitingReply = false;
    });
  }
  return result;
}

void SorvRegisterFlow::transferSucceeded(RegisterTransfer& from, const Bytes& data) {
  Reports reports;
  SorvRegisterShared::with([&](SorvRegisterState& s) {
    if (!accepts(s, from)) return;
    s.awaitingReply = false;
    // A copy of the pointer, so the command outlives a handler that replaces regNowCmd.
    const auto cmd = s.regNowCmd;
    std::span<const uint8_t> in(data);
    if (!cmd || cmd->decode(in) != 0) {
      SORV_LOG(1, "register reply of %zu bytes does not read", data.size());
      s.iRegState = SorvRegisterState::kIdle;
      reports.push_back(failedReport(kFailedUnreadable, std::nullopt));
      return;
    }
    SORV_LOG(2, "register reply: command %u code %u", static_cast<unsigned>(cmd->wCmd),
             static_cast<unsigned>(cmd->cReplayCode));
    // The flag is already clear here but the lock is still held, so the handler can set the next
    // state before another step is let in.
    handleReply(s, *cmd, reports);
  });
  deliver(std::move(reports));
}

void SorvRegisterFlow::transferFailed(RegisterTransfer& from, int32_t result, const std::optional<std::string>& msg) {
  Reports reports;
  Resend resend;
  SorvRegisterShared::with([&](SorvRegisterState& s) {
    if (!accepts(s, from)) return;
    s.awaitingReply = false;
    s.iRegState = SorvRegisterState::kIdle;
    resend = handleFailure(s, result, msg, reports);
    // Kept for the resend, so no other step slips in before it.
    if (resend) s.awaitingReply = true;
  });
  if (resend) {
    // Called after the lock is released, because sendStep takes it again. It returns 0 when the
    // resend is out, and the delegate then hears just what handleFailure has put in reports.
    const int32_t code = resend();
    if (code != 0) reports.push_back(failedReport(resendFailure(code), msg));
  }
  deliver(std::move(reports));
}

void SorvRegisterFlow::deliver(Reports reports) {
  if (reports.empty()) return;
  // One block carries the whole list, which keeps the reports in order and lets delegates call
  // back into the flow without the lock being held.
  platform::MainQueue::queue()->async([reports = std::move(reports)] {
    for (const auto& report : reports) report();
  });
}

}  // namespace sorvel
