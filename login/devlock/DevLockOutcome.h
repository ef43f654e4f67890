#pragma once
// The device-lock flow's decisions, free of threads and sockets: what a reply or a carrier failure
// ends in (one call of the delegate), and how that call reaches a delegate that may lack it.
//
// A reply answers the request that was out: its message type must be that request's, so a reply
// to another request is a failure, never another request's success.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "login/devlock/DevLockCmd.h"
#include "login/devlock/SorvDevLockDelegate.h"

namespace sorvel {

// The request out (the flow's `iDevStatus`): 0 none.
enum class DevLockRequest : int32_t { None = 0, QueryStatus = 1, GetSms = 2, CheckSms = 3, Close = 4 };

struct DevLockOutcome {
  enum class Call {
    None,
    QueryStatusSucc,
    CloseDevLockSucc,
    AskSmsSucc,
    OpenDevLockSucc,
    CheckSmsCodeFailed,
    QueryStatusFail,
    CloseDevLockFail,
    AskSmsFail,
    OpenDevLockFail,
    DevLockFail,
  };
  Call call = Call::None;
  int32_t code = 0;
  uint32_t devSetup = 0;
  std::shared_ptr<const SorvDevLocStatusInfo> detail;
  uint16_t availMsgCnt = 0;
  uint16_t timeLimit = 0;
  std::shared_ptr<SorvErrInfo> error;
};

// Codes of the generic failure and the finer codes its error record carries.
inline constexpr int32_t kDevLockFailNetwork = 1;
inline constexpr int32_t kDevLockFailOther = 16;
inline constexpr int32_t kDevLockErrBadReply = 17;
inline constexpr int32_t kDevLockErrIncomplete = 16;
inline constexpr int32_t kDevLockErrUnknownType = 6;
inline constexpr uint32_t kDevLockResultWrongCode = 1209;

// The message type a request is written with and its reply must carry.
uint16_t devLockMsgType(const DevLockCmd& cmd, DevLockRequest request);

// Reads a reply to `request` into `cmd` and decides its outcome.
DevLockOutcome readDevLockReply(DevLockCmd& cmd, DevLockRequest request, std::span<const uint8_t> data);
// A failure the carrier reported (1 network, 16 reply, 180 refusal, ...) for `request`.
DevLockOutcome devLockCarrierFailure(const DevLockCmd& cmd, DevLockRequest request, int32_t result,
                                     const std::optional<std::string>& msg);
// The typed failure of `request` with `code`; the generic one when the request is none.
DevLockOutcome distributeDevLockFail(const DevLockCmd& cmd, DevLockRequest request, int32_t code,
                                     std::shared_ptr<SorvErrInfo> error);
// The generic failure: 16 with an error record of `code` and `msg`.
DevLockOutcome returnDevLockFail(int32_t code, const std::string& msg);
DevLockOutcome returnDevLockFail(std::shared_ptr<SorvErrInfo> error);
// The status record from the held records; false without records 3 or 0xE.
bool getQueryStatusDetail(const DevLockCmd& cmd, uint32_t* devSetup, SorvDevLocStatusInfo* detail);

// Calls the delegate's slot for the outcome; a success or typed failure it lacks becomes the
// generic failure 17 "need <method>.", which a delegate without onDevLockFail does not hear.
void deliverDevLockOutcome(const SorvDevLockDelegate& delegate, const DevLockOutcome& outcome);

}  // namespace sorvel
