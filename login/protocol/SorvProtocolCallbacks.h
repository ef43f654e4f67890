#pragma once
// The engine's callbacks. The engine sends them to its login process with an empty first argument;
// the process forwards them to the main login object with itself in that place. All are required.

#include <cstdint>
#include <memory>
#include <vector>

#include "login/protocol/SorvErrInfo.h"
#include "login/protocol/SorvMbPhoneInfo.h"
#include "login/protocol/SorvNetInfo.h"

namespace sorvel {

class UserLoginProcess;

class SorvSelfCallBackProcotol {
 public:
  virtual ~SorvSelfCallBackProcotol() = default;
  // Reply code 3: the server asks for the challenge answer.
  virtual void caculateChallenge(UserLoginProcess* process) = 0;
  // Reply code 0; the tickets are in the engine's lists.
  virtual void protocolLoginSuccessSig(UserLoginProcess* process) = 0;
  // Reply code 204.
  virtual void protocolNegotiateSecGUID(UserLoginProcess* process) = 0;
  virtual void protocolLoginFailed(UserLoginProcess* process, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) = 0;
  // SMS-code errors 18, 163 and 216.
  virtual void protocolLoginError(UserLoginProcess* process, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) = 0;
  // Reply code 2; the picture and its texts are in the basic list.
  virtual void protocolShowPicture(UserLoginProcess* process) = 0;
  virtual void protocolInputSmsCode(UserLoginProcess* process, std::shared_ptr<SorvMbPhoneInfo> phone) = 0;
  // Reply code 208.
  virtual void protocolInputSmsCodeBySmsVerifyLogin(UserLoginProcess* process) = 0;
  // Record 0x186 of a ticket record.
  virtual void protocolSetPwdFlag(UserLoginProcess* process, int8_t flag) = 0;
};

class ProcessCallback {
 public:
  virtual ~ProcessCallback() = default;
  // One per exchange: sent, answered or failed.
  virtual void networkInfo(const SorvNetInfo& info) = 0;
};

// What the engine asks of its delegate. A login process answers the fallback questions; any other
// delegate keeps the defaults (never in the key-agreement fallback).
class SorvProtocolDelegate : public SorvSelfCallBackProcotol, public ProcessCallback {
 public:
  virtual bool isLoginProcess() const { return false; }
  virtual uint32_t isEcdhBack() const { return 0; }
  virtual std::vector<uint8_t> ecdhBackSig() const { return {}; }
  virtual void setEcdhBackSig(const std::vector<uint8_t>& sig) {}
};

}  // namespace sorvel
