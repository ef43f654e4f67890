#pragma once
// One exchange of the login command as a state machine without I/O: it is told that a request went
// out, is fed the bytes that arrive and the socket's errors, and answers with what to do next (read
// n more bytes, hand a deciphered reply on, fail the request, re-send it over the other network
// type). It holds no adapter, no timer and no server list; SorvProtocol drives it and does the I/O.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "login/core/SorvPkgHead.h"

namespace sorvel {

// The request in flight (`nowFunction`). The numbers are the ones the login process keeps for its
// own one re-send, so they stay as they are.
enum class SorvLoginStep : int32_t {
  Idle = 0,
  Password = 1,
  CheckPicture = 2,
  RefreshPicture = 3,
  NameToUin = 4,
  ExchangeSig = 5,
  CheckChallenge = 7,
  CheckSmsCode = 8,
  RefreshSmsCode = 9,
  ExchangeSigD2 = 10,
  QuickLogin = 11,
  SmsVerifyAccount = 12,
  SmsVerifyCode = 13,
  SmsVerifyRefresh = 14,
  NegotiateSecGuid = 15,
};

enum class SorvExchangeState {
  Idle,       // no request in flight
  AwaitHead,  // a request went out; the 16-byte reply head is asked for (tag 1)
  AwaitBody,  // the head was read; the rest is asked for (tag 2)
};

struct SorvExchangeAction {
  enum class Kind {
    None,           // nothing to do: an event with no exchange waiting for it
    Want,           // read `length` more bytes under `tag`
    Reply,          // a deciphered reply: `code`, its record list in `plain` from `recordsAt`
    Damaged,        // the reply cannot be read: failure 6
    NoNetwork,      // the device has no network: failure 5
    SwitchResend,   // send the same request once more; its connect switches the network type
    SwitchAndFail,  // switch the network type, then failure 1
    Fail,           // failure 1
  };
  Kind kind = Kind::None;
  uint32_t length = 0;
  int32_t tag = 0;
  uint8_t code = 0;
  std::vector<uint8_t> plain;
  size_t recordsAt = 0;
  // Deciphered under the request's own key of a key-agreement request: only the refusal's records count.
  bool restricted = false;
};

class SorvLoginExchange {
 public:
  static constexpr int32_t kHeadTag = 1;
  static constexpr int32_t kBodyTag = 2;

  // A request begins: its step. The count of re-sends stays until clear().
  void begin(SorvLoginStep step);
  // Its frame went out with this encryption type: the reply head is wanted.
  SorvExchangeAction sent(uint8_t frameType);
  // Bytes of a satisfied read. `head` receives the server head; the share key and the request's
  // own key decipher the body.
  SorvExchangeAction bytes(int32_t tag, std::span<const uint8_t> data, SorvPkgHead& head,
                           const std::optional<std::vector<uint8_t>>& shareKey, std::span<const uint8_t, 16> frameKey);
  // The connection ended with an error.
  SorvExchangeAction socketError(int code);
  // Nothing in flight any more (an answer, a failure, a request that sent nothing, a reset).
  void clear();

  SorvLoginStep step() const { return step_; }
  SorvExchangeState state() const { return state_; }
  uint16_t retryTimes() const { return retryTimes_; }
  uint8_t frameType() const { return frameType_; }

 private:
  SorvExchangeAction body(std::span<const uint8_t> data, const std::optional<std::vector<uint8_t>>& shareKey,
                          std::span<const uint8_t, 16> frameKey);
  SorvExchangeAction damaged();

  SorvLoginStep step_ = SorvLoginStep::Idle;
  SorvExchangeState state_ = SorvExchangeState::Idle;
  uint16_t retryTimes_ = 0;
  uint8_t frameType_ = 1;
};

}  // namespace sorvel
