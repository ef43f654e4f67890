/*
 * Walks one request from its sent frame through reply head and reply body, and turns every event
 * into a single action that the caller has to carry out. The expected order is begin(), sent(),
 * then bytes() for the head and again for the body, while socketError() may cut in at any point. A
 * failure clears the step and the re-send count. An accepted reply only returns the state to Idle,
 * so both stay readable until the caller calls clear().
 */
#include "login/protocol/SorvLoginExchange.h"

#include "login/core/SorvLog.h"
#include "login/protocol/SorvProtocolCore.h"

namespace sorvel {

using Kind = SorvExchangeAction::Kind;

namespace {
SorvExchangeAction only(Kind kind) {
  SorvExchangeAction action;
  action.kind = kind;
  return action;
}
SorvExchangeAction want(uint32_t length, int32_t tag) {
  SorvExchangeAction action = only(Kind::Want);
  action.length = length;
  action.tag = tag;
  return action;
}
}  // namespace

void SorvLoginExchange::begin(SorvLoginStep step) {
  step_ = step;
  state_ = SorvExchangeState::Idle;
}

SorvExchangeAction SorvLoginExchange::sent(uint8_t frameType) {
  frameType_ = frameType;
  state_ = SorvExchangeState::AwaitHead;
  return want(kSorvReplyHeadSize, kHeadTag);
}

void SorvLoginExchange::clear() {
  step_ = SorvLoginStep::Idle;
  state_ = SorvExchangeState::Idle;
  retryTimes_ = 0;
}

// Clearing drops the re-send count too, so the next request starts afresh instead of connecting as
// a repeat.
SorvExchangeAction SorvLoginExchange::damaged() {
  clear();
  return only(Kind::Damaged);
}

SorvExchangeAction SorvLoginExchange::bytes(int32_t tag, std::span<const uint8_t> data, SorvPkgHead& head,
                                            const std::optional<std::vector<uint8_t>>& shareKey,
                                            std::span<const uint8_t, 16> frameKey) {
  if (tag == kHeadTag) {
    std::optional<uint32_t> rest = SorvReadReplyHead(data, head);
    if (!rest) return damaged();
    state_ = SorvExchangeState::AwaitBody;
    return want(*rest, kBodyTag);
  }
  // The state check makes a body read that comes late or twice fall through to the log line and
  // yield no action.
  if (tag == kBodyTag && state_ == SorvExchangeState::AwaitBody) return body(data, shareKey, frameKey);
  SORV_LOG(1, "read under tag %d with no such read asked", tag);
  return {};
}

SorvExchangeAction SorvLoginExchange::body(std::span<const uint8_t> data,
                                           const std::optional<std::vector<uint8_t>>& shareKey,
                                           std::span<const uint8_t, 16> frameKey) {
  SorvReplyBody reply = SorvDecipherReply(data, shareKey, frameKey);
  switch (reply.fault) {
    case SorvReplyFault::NoEtx: SORV_LOG(0, "can not find ETX"); return damaged();
    case SorvReplyFault::NoKey: SORV_LOG(0, "Default Key Decrypt error"); return damaged();
    case SorvReplyFault::TooLong: SORV_LOG(0, "reply too long: %zu bytes", data.size()); return damaged();
    case SorvReplyFault::None: break;
  }
  const std::vector<uint8_t>& plain = reply.body->plain;
  // Sub-command (2 bytes) and reply code (1 byte) come before the record list.
  if (plain.size() < 3) return damaged();
  // High byte first: plain bytes 00 09 00 give sub-command 9 and code 0, with the records starting
  // at offset 3.
  const uint16_t subCmd = static_cast<uint16_t>((plain[0] << 8) | plain[1]);
  const uint8_t code = plain[2];
  SORV_LOG(2, "reply subcmd=%u code=%u", subCmd, code);
  // Which key opened the body limits which codes are believed, so this test must pass before
  // anything of the reply is handed on.
  if (!SorvReplyKeyAccepted(frameType_, reply.body->underFrameKey, code)) {
    SORV_LOG(0, "reply code %u under the request's own frame key refused", code);
    return damaged();
  }
  SorvExchangeAction action = only(Kind::Reply);
  action.code = code;
  action.recordsAt = 3;
  action.restricted = reply.body->underFrameKey && frameType_ == kSorvFrameTypeEcdh;
  // `plain` refers to this same vector, so the code has to be read out before the move.
  action.plain = std::move(reply.body->plain);
  state_ = SorvExchangeState::Idle;
  return action;
}

SorvExchangeAction SorvLoginExchange::socketError(int code) {
  using A = SorvSocketErrorAction;
  switch (SorvSocketErrorDecision(code, static_cast<int32_t>(step_), retryTimes_)) {
    case A::LogOnly: return {};
    case A::NoNetwork: clear(); return only(Kind::NoNetwork);
    case A::ResendNameToUin:
    case A::ResendPassword:
      // The step is kept because the caller picks the request to repeat by it, and the non-zero
      // count makes the next connect switch the network type.
      retryTimes_ = 1;
      state_ = SorvExchangeState::Idle;
      return only(Kind::SwitchResend);
    case A::Fail: clear(); return only(Kind::Fail);
    case A::SwitchAndFail: clear(); return only(Kind::SwitchAndFail);
  }
  return {};
}

}  // namespace sorvel
