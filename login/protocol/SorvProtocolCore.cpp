/*
 * Builds the request frame, takes a reply apart in two steps, and turns reply codes and socket
 * errors into decisions. No state is kept between calls, so the caller carries the results from
 * one step to the next. For a reply, SorvReadReplyHead comes first, and the count it returns is
 * the number of bytes to hand to SorvDecipherReply. The two decision functions only describe what
 * to do and leave the callbacks and re-sends to their caller.
 */
#include "login/protocol/SorvProtocolCore.h"

#include "login/core/SorvCrypt.h"
#include "login/protocol/SorvErrInfo.h"
#include "login/protocol/SorvWording.h"

namespace sorvel {

namespace {
void putU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
}  // namespace

std::optional<std::vector<uint8_t>> SorvBuildRequestFrame(const SorvPkgHead& head, uint8_t type,
                                                          std::span<const uint8_t, 16> sKey,
                                                          std::span<const uint8_t> pubKey,
                                                          std::span<const uint8_t> cipher) {
  // The fields written below take 26 bytes besides head, key and cipher text, so 51 is right only
  // while the head encodes to 25 bytes. A 25-byte key and a 64-byte cipher text give 140, sent as
  // 0x00 0x8C.
  const size_t total = 51 + pubKey.size() + cipher.size();
  // Checked before putU16 cuts the value to 16 bits: a total of 65536 would go out as 0. The key
  // length is smaller than the total, so this covers it too.
  if (total > 0xFFFF) return std::nullopt;
  std::vector<uint8_t> frame;
  frame.reserve(total);
  frame.push_back(0x02);
  putU16(frame, total);
  head.encode(frame);
  frame.push_back(0x01);
  frame.push_back(type);
  frame.insert(frame.end(), sKey.begin(), sKey.end());
  frame.push_back(0x01);
  frame.push_back(0x02);
  putU16(frame, pubKey.size());
  frame.insert(frame.end(), pubKey.begin(), pubKey.end());
  frame.insert(frame.end(), cipher.begin(), cipher.end());
  frame.push_back(0x03);
  return frame;
}

std::optional<uint32_t> SorvReadReplyHead(std::span<const uint8_t> bytes, SorvPkgHead& head) {
  if (bytes.size() < kSorvReplyHeadSize || bytes[0] != 0x02) return std::nullopt;
  // The length counts the whole reply, including the 16 bytes already read: 0x00 0x31 is 49, which
  // leaves 33 for the second read.
  const uint32_t length = (uint32_t{bytes[1]} << 8) | bytes[2];
  std::span<const uint8_t> serverHead = bytes.subspan(3, SorvPkgHead::kServerHeadSize);
  // Decoding comes before the length check, so `head` may already be changed when the reply is
  // refused for its length.
  if (head.decode(serverHead) != 0) return std::nullopt;
  // The least length is 33, which leaves 16 bytes of cipher text and the end byte. The test also
  // keeps the unsigned subtraction below from wrapping.
  if (length < kSorvReplyHeadSize + kSorvMinCipherSize + 1) return std::nullopt;
  return length - kSorvReplyHeadSize;
}

SorvReplyBody SorvDecipherReply(std::span<const uint8_t> rest, const std::optional<std::vector<uint8_t>>& shareKey,
                                std::span<const uint8_t, 16> frameKey) {
  if (rest.empty() || rest.back() != 0x03) return {std::nullopt, SorvReplyFault::NoEtx};
  std::span<const uint8_t> cipher = rest.first(rest.size() - 1);
  // The plain text is at most the cipher text less the 10 bytes of header, salt and trailer.
  if (cipher.size() > kSorvFrameBufferSize + 17) return {std::nullopt, SorvReplyFault::TooLong};
  auto plain = [&](SorvKey key) -> std::optional<std::vector<uint8_t>> { return SorvelRuvoDecrypt(cipher, key); };
  std::optional<std::vector<uint8_t>> out;
  bool underFrameKey = false;
  // A share key shorter than 16 bytes is passed over as if there were none; of a longer one the
  // first 16 bytes serve.
  if (shareKey && shareKey->size() >= 16) out = plain(SorvKey(shareKey->data(), 16));
  if (!out) {
    out = plain(frameKey);
    underFrameKey = true;
  }
  if (!out) return {std::nullopt, SorvReplyFault::NoKey};
  // The bound above is a little loose: 10256 bytes of cipher text pass it and can hold 10246 of
  // plain text, so the real size is tested as well.
  if (out->size() > kSorvFrameBufferSize) return {std::nullopt, SorvReplyFault::TooLong};
  return {SorvReplyPlain{std::move(*out), underFrameKey}, SorvReplyFault::None};
}

// The error code and wording key matter only when the server sent no 0x146 record of its own. The
// result goes to the delegate in either case.
SorvReplyAction SorvReplyCodeAction(uint8_t code) {
  using K = SorvReplyKind;
  // The refusals share result 16 and error code 18, and they alone set actionType.
  auto refused = [](std::string_view line, std::string_view key) {
    return SorvReplyAction{K::Failed, 16, 18, key, true, line, {}};
  };
  switch (code) {
    case 0: return {K::Success, 0, 0, {}, false, "SERVER_RETURN_SECCESS", {}};
    case 1: return refused("SERVER_RETURN_PWD_ERROR", kWordingAccountOrPasswordError);
    case 2: return {K::Picture, 0, 0, {}, false, "Need pic", {}};
    case 3: return {K::Challenge, 0, 0, {}, false, "Need challenge", {}};
    case 5: return refused("SERVER_RETURN_ACCOUNT_ERROR", kWordingNeedCurrectAccount);
    case 6: return {K::Failed, 19, 18, kWordingTryLater, false, "SERVER_RETURN_INFO_ERROR", {}};
    case 9: return refused("SERVER_RETURN_OPERATE_TIMEOUT", kWordingLoginFailedAndTry);
    case 10: return {K::Failed, 1, 18, kWordingNetTimeOutAndTry, false, "FREQUENCY LIMIT", "TIME OUT"};
    case 12: return refused("SERVER_RETURN_NEED_NAME", kWordingAccountOrPasswordError);
    case 15: return refused("SERVER_RETURN_A2_TIME_OUT", kWordingLongTimeNoSee);
    case 16: return refused("SERVER_RETURN_TGTGT_TIME_OUT", kWordingLongTimeNoSee);
    case 18: return refused("SERVER_RETURN_UIN_ERROR", kWordingNeedCurrectAccount);
    case 43: return refused("SERVER_RETURN_NOT_QVB", kWordingAccountOrPasswordError);
    case 44: return refused("SERVER_RETURN_REJECTED_QVB", kWordingAccountOrPasswordError);
    case 154: return {K::Failed, 1, 18, kWordingNetTimeOutAndTry, false, "TIME OUT", {}};
    case 155: return refused("SERVER_RETURN_OPERATE_TIMEOUT", kWordingLoginFailedAndTry);
    case 160: return {K::SmsRecord, 19, 18, kWordingLoginFailed, false, "Need inputSmsCode", {}};
    case 161: return {K::SmsError, 18, 18, kWordingSmsLimitedAndTry, false, "SERVER_RETURN_SMS_CODE_FEQ_LMT", {}};
    case 162: return {K::SmsError, 18, 18, kWordingSmsGetErrAndTry, false, "SERVER_RETURN_SMS_CODE_GET_FLD", {}};
    case 163: return {K::SmsError, 163, 163, kWordingSmsErrAndTry, false, "inputSmsCode ERROR", {}};
    case 176: return refused("SERVER_RETURN_NAME_UIN_CHGE", kWordingAccountOrPasswordError);
    case 180: return {K::Failed, 256, 256, kWordingTryLater, false, "SERVER_RETURN_ECDH_DISABLE, disable ECDH", {}};
    case 204: return {K::SecGuid, 0, 0, {}, false, "SERVER_RETURN_DISCUSS_SEC_GUID", {}};
    case 208: return {K::SmsVerifyInput, 0, 0, {}, false, "SmsVerifyLogin need inputSMScheck", {}};
    case 216:
      return {K::SmsError, 216, 81, kWordingSmsErrAndTry, false, "SERVER_RETURN_PHONE_ERROR_BY_SMS_VERIFY_LOGIN ERROR",
              {}};
    // An unlisted code fails with result 19 like code 6, but with another message.
    default: return {K::Failed, 19, 18, kWordingLoginFailed, false, "OTHER ERROR", {}};
  }
}

SorvSocketErrorAction SorvSocketErrorDecision(int code, int32_t nowFunction, uint16_t retryTimes) {
  using A = SorvSocketErrorAction;
  // The order of the tests matters: an error with nothing in flight is only logged, even when it
  // means no network, and a missing network fails at once without using up the re-send.
  if (nowFunction == 0) return A::LogOnly;
  if (SorvErrInfo::isNoNetworkSocketError(code)) return A::NoNetwork;
  // Steps 4 and 1 get one re-send, while retryTimes is still 0; the next error ends them with
  // Fail.
  if (nowFunction == 4) return retryTimes == 0 ? A::ResendNameToUin : A::Fail;
  if (nowFunction == 1) return retryTimes == 0 ? A::ResendPassword : A::Fail;
  return A::SwitchAndFail;
}

}  // namespace sorvel
