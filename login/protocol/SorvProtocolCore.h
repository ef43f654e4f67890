#pragma once
// The socket-free core of the login command: the request frame, the two reads of a reply and its
// deciphering, and the decisions the engine takes on a reply code and on a socket error. Pure
// functions of their inputs; the engine (SorvProtocol) connects them to the adapter, its lists and
// its callbacks.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "login/core/SorvPkgHead.h"

namespace sorvel {

inline constexpr uint8_t kSorvFrameTypeEcdh = 1;
inline constexpr uint8_t kSorvFrameTypeKc = 2;
// Room for a frame's cipher text and for a reply's plain text.
inline constexpr size_t kSorvFrameBufferSize = 10240;
// Room for the ticket plain text and the 0x144 body cipher text.
inline constexpr size_t kSorvSmallBufferSize = 1024;
// Start byte, length, server head: the first read of a reply.
inline constexpr uint32_t kSorvReplyHeadSize = 16;
// The smallest cipher text of the chained cipher.
inline constexpr uint32_t kSorvMinCipherSize = 16;

// 0x02 | u16 51+P+C | head | 0x01 | type | sKey | 0x01 0x02 | u16 P | pubKey | cipher | 0x03.
// None when the frame would not fit its 16-bit length.
std::optional<std::vector<uint8_t>> SorvBuildRequestFrame(const SorvPkgHead& head, uint8_t type,
                                                          std::span<const uint8_t, 16> sKey,
                                                          std::span<const uint8_t> pubKey,
                                                          std::span<const uint8_t> cipher);

// The first read (16 bytes): start byte, length, server head (decoded into `head`). The length of the
// second read, or none for a damaged head: a wrong start byte, a short read, an undecodable head, or a
// length that leaves no room for the smallest cipher text and the end byte.
std::optional<uint32_t> SorvReadReplyHead(std::span<const uint8_t> bytes, SorvPkgHead& head);

// The second read: cipher text and end byte, deciphered under the share key, else under the frame's
// own key. `underFrameKey` says which key served.
struct SorvReplyPlain {
  std::vector<uint8_t> plain;
  bool underFrameKey = false;
};
enum class SorvReplyFault { None, NoEtx, NoKey, TooLong };
struct SorvReplyBody {
  std::optional<SorvReplyPlain> body;
  SorvReplyFault fault = SorvReplyFault::None;
};
SorvReplyBody SorvDecipherReply(std::span<const uint8_t> rest, const std::optional<std::vector<uint8_t>>& shareKey,
                                std::span<const uint8_t, 16> frameKey);

// A reply deciphered only under the frame key of a type 1 request can have been made by anyone who
// saw the request: it counts only as the server's refusal of the key agreement (code 180).
inline bool SorvReplyKeyAccepted(uint8_t requestType, bool underFrameKey, uint8_t replyCode) {
  return !underFrameKey || requestType == kSorvFrameTypeKc || replyCode == 180;
}

// What a reply code asks of the engine.
enum class SorvReplyKind {
  Success,         // protocolLoginSuccessSig
  Picture,         // protocolShowPicture
  Challenge,       // caculateChallenge
  SmsRecord,       // protocolInputSmsCode, or failure 19 without the SMS records
  SecGuid,         // protocolNegotiateSecGUID
  SmsVerifyInput,  // protocolInputSmsCodeBySmsVerifyLogin
  Failed,          // protocolLoginFailed(result)
  SmsError,        // protocolLoginError(result)
};
struct SorvReplyAction {
  SorvReplyKind kind = SorvReplyKind::Failed;
  int32_t result = 0;
  uint16_t errorCode = 0;       // for a record made by the library
  std::string_view wordingKey;  // message of a record made by the library
  bool actionType = false;      // sets replyCodeActionType to 1
  std::string_view line;        // diagnostic line(s), written before the action
  std::string_view line2;
};
SorvReplyAction SorvReplyCodeAction(uint8_t code);

// What a socket error does to the request in flight (`nowFunction`, `retryTimes`).
enum class SorvSocketErrorAction {
  LogOnly,          // nothing in flight: no switch, no failure
  NoNetwork,        // 65 or 51: failure 5
  ResendNameToUin,  // one re-send over the other network type
  ResendPassword,
  Fail,           // failure 1
  SwitchAndFail,  // switch the network type, then failure 1
};
SorvSocketErrorAction SorvSocketErrorDecision(int code, int32_t nowFunction, uint16_t retryTimes);

}  // namespace sorvel
