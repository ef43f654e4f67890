/*
 * Maps what came back for a device-lock request to a single DevLockOutcome and hands that to the
 * delegate. readDevLockReply checks the head, message type, records and result code in that order
 * and stops at the first that fails. Carrier errors enter through devLockCarrierFailure and meet
 * the server's refusals in distributeDevLockFail. State between replies lives in the DevLockCmd,
 * whose records 3 and 0xE survive from one reply to the next, so the command must be reset before
 * each status query.
 */
#include "login/devlock/DevLockOutcome.h"

#include <cstdio>
#include <cstring>

#include "login/core/SorvLog.h"
#include "login/core/SorvTlv.h"

namespace sorvel {

namespace {

using Call = DevLockOutcome::Call;

DevLockOutcome success(Call call) {
  DevLockOutcome o;
  o.call = call;
  return o;
}

// The longest text, for type 65535, is 20 characters, which fits the 32 bytes with its terminator.
std::string unknownCommand(uint16_t type) {
  char text[32];
  std::snprintf(text, sizeof text, "Unknow command=%d", static_cast<int>(type));
  return text;
}

// The protection text of record 0x12: its bytes up to the first zero byte, as UTF-8.
std::optional<std::string> protectText(const DevLockCmd& cmd) {
  const auto* raw = cmd.held<DevLockTlv_Buf>(kDevLockTlvProtectText);
  if (!raw || raw->acSigBuff.empty()) return std::nullopt;
  std::span<const uint8_t> bytes(raw->acSigBuff);
  if (const void* zero = std::memchr(bytes.data(), 0, bytes.size())) {
    bytes = bytes.first(static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes.data()));
  }
  // Bytes that are not UTF-8 give an empty text, not nullopt, so getQueryStatusDetail falls back
  // to record 3's text only when 0x12 is missing or has no bytes. The bytes 41 42 00 43 read as
  // "AB".
  return SorvUtf8Text(bytes).value_or("");
}

// A result of 0 is not yet a success: a status reply also needs records 3 and 0xE, an SMS reply
// record 6, or the outcome is the generic failure with 16 in its error record. Close and CheckSms
// need nothing more.
DevLockOutcome resultZero(const DevLockCmd& cmd, DevLockRequest request) {
  switch (request) {
    case DevLockRequest::QueryStatus: {
      auto detail = std::make_shared<SorvDevLocStatusInfo>();
      uint32_t setup = 0;
      if (!getQueryStatusDetail(cmd, &setup, detail.get())) {
        return returnDevLockFail(kDevLockErrIncomplete, "security server data not complete(need Details)!");
      }
      DevLockOutcome o = success(Call::QueryStatusSucc);
      o.devSetup = setup;
      o.detail = std::move(detail);
      return o;
    }
    case DevLockRequest::Close: return success(Call::CloseDevLockSucc);
    case DevLockRequest::GetSms: {
      DevLockOutcome o = success(Call::AskSmsSucc);
      // Any older record 6 was dropped when this reply was taken in, so limits found here are this
      // reply's own.
      if (!cmd.getSmsInfo(&o.availMsgCnt, &o.timeLimit)) {
        return returnDevLockFail(kDevLockErrIncomplete, "security server data not complete(need SMSInfo)!");
      }
      return o;
    }
    case DevLockRequest::CheckSms: return success(Call::OpenDevLockSucc);
    case DevLockRequest::None: break;
  }
  // Reached for None, when a reply of type 0 matched the 0 that devLockMsgType gives for no
  // request.
  return returnDevLockFail(kDevLockErrUnknownType, unknownCommand(cmd.replyHead.wMsgType));
}

}  // namespace

uint16_t devLockMsgType(const DevLockCmd& cmd, DevLockRequest request) {
  switch (request) {
    case DevLockRequest::QueryStatus: return cmd.wMsgType_QueryStatus;
    case DevLockRequest::GetSms: return cmd.wMsgType_GetSms;
    case DevLockRequest::CheckSms: return cmd.wMsgType_CheckSms;
    case DevLockRequest::Close: return cmd.wMsgType_CloseStatus;
    case DevLockRequest::None: break;
  }
  return 0;
}

DevLockOutcome readDevLockReply(DevLockCmd& cmd, DevLockRequest request, std::span<const uint8_t> data) {
  std::span<const uint8_t> in = data;
  if (cmd.decodeDevLockHead(in) != 0) return returnDevLockFail(kDevLockErrBadReply, "decode head error");
  const uint16_t type = cmd.replyHead.wMsgType;
  // Compared before the records are taken in, so a reply of the wrong type leaves the held records
  // alone, though replyHead already shows its head. With GetSms (7) out, type 5 ends in error 17
  // and type 99 in error 6.
  if (type != devLockMsgType(cmd, request)) {
    // A reply to no request of ours, or to another one than is out.
    const bool known = type == cmd.wMsgType_QueryStatus || type == cmd.wMsgType_CloseStatus ||
                       type == cmd.wMsgType_GetSms || type == cmd.wMsgType_CheckSms;
    SORV_LOG(1, "devlock reply type %u answers no request out (%d)", static_cast<unsigned>(type),
             static_cast<int>(request));
    return returnDevLockFail(known ? kDevLockErrBadReply : kDevLockErrUnknownType, unknownCommand(type));
  }
  if (!cmd.decodeDevLockTlvList(in)) return returnDevLockFail(kDevLockErrBadReply, "decode pkg content error");
  auto error = std::make_shared<SorvErrInfo>();
  uint32_t result = 0;
  if (!cmd.getServerResult(&result, error.get())) {
    return returnDevLockFail(kDevLockErrIncomplete, "security server data not complete(need CommResp)!");
  }
  SORV_LOG(3, "devlock reply type %u result %u", static_cast<unsigned>(type), result);
  if (result == 0) return resultZero(cmd, request);
  // This result gets its own call whichever request was out. The outcome's code stays 0; the
  // server's code and texts are in `error`.
  if (result == kDevLockResultWrongCode) {
    DevLockOutcome o;
    o.call = Call::CheckSmsCodeFailed;
    o.error = std::move(error);
    return o;
  }
  // The outcome's code is 16 whatever the server's number, which stays in the error record. A
  // server result of 1 is therefore not reported as a network failure.
  return distributeDevLockFail(cmd, request, kDevLockFailOther, std::move(error));
}

DevLockOutcome devLockCarrierFailure(const DevLockCmd& cmd, DevLockRequest request, int32_t result,
                                     const std::optional<std::string>& msg) {
  auto error = std::make_shared<SorvErrInfo>();
  error->setWErrorCode(static_cast<uint32_t>(result));
  error->setSErrorMsg(msg);
  // Both 1 and 18 become code 1 and the rest become 16, while the error record keeps the carrier's
  // number: 180 arrives as code 16 with 180 in `error`.
  const bool network = result == 1 || result == 18;
  return distributeDevLockFail(cmd, request, network ? kDevLockFailNetwork : kDevLockFailOther, std::move(error));
}

DevLockOutcome distributeDevLockFail(const DevLockCmd& cmd, DevLockRequest request, int32_t code,
                                     std::shared_ptr<SorvErrInfo> error) {
  DevLockOutcome o;
  o.code = code;
  o.error = std::move(error);
  switch (request) {
    case DevLockRequest::QueryStatus: o.call = Call::QueryStatusFail; break;
    case DevLockRequest::Close: o.call = Call::CloseDevLockFail; break;
    case DevLockRequest::GetSms:
      // After a server refusal the limits are those its reply brought, if any. A carrier failure
      // takes in no reply, so they are whatever the last one left held.
      o.call = Call::AskSmsFail;
      (void)cmd.getSmsInfo(&o.availMsgCnt, &o.timeLimit);  // 0 and 0 without record 6
      break;
    case DevLockRequest::CheckSms: o.call = Call::OpenDevLockFail; break;
    case DevLockRequest::None:
      o.call = Call::DevLockFail;
      // The typed cases pass `code` on as given; the generic failure uses just 1 and 16, so 18
      // becomes 1 and 180 becomes 16.
      o.code = code == 1 || code == 18 ? kDevLockFailNetwork : kDevLockFailOther;
      break;
  }
  return o;
}

// `code` goes into the error record only, and the outcome's own code is 16. A reply with a bad
// head thus gives outcome code 16 and error code 17.
DevLockOutcome returnDevLockFail(int32_t code, const std::string& msg) {
  auto error = std::make_shared<SorvErrInfo>();
  error->setWErrorCode(static_cast<uint32_t>(code));
  error->setSErrorMsg(msg);
  return returnDevLockFail(std::move(error));
}

DevLockOutcome returnDevLockFail(std::shared_ptr<SorvErrInfo> error) {
  DevLockOutcome o;
  o.call = Call::DevLockFail;
  o.code = kDevLockFailOther;
  o.error = std::move(error);
  return o;
}

bool getQueryStatusDetail(const DevLockCmd& cmd, uint32_t* devSetup, SorvDevLocStatusInfo* detail) {
  const auto* setup = cmd.held<Tlv_0x3_DevSetupInfo>(kDevLockTlvSetupInfo);
  const auto* guide = cmd.held<Tlv_0xE_MbGuideInfo>(kDevLockTlvGuideInfo);
  if (!setup || !guide || !detail) return false;
  // Filled apart and moved over `detail` whole, so without record 4 the phone fields return to
  // their defaults and keep nothing the caller's object held before.
  SorvDevLocStatusInfo info;
  info.dwDevSetup = setup->dwDevSetup;
  info.cAllowSet = setup->cAllowSet;
  info.sProtectInfo = protectText(cmd).value_or(setup->sProtectInfo);
  info.sWarnTitle = setup->sWarnTitle;
  info.sWarnMsg = setup->sWarnMsg;
  info.wWarnInfoType = setup->wWarnInfoType;
  info.sWarnInfo = setup->sWarnInfo;
  if (const auto* phone = cmd.held<Tlv_0x4_MbMobileInfo>(kDevLockTlvMobileInfo)) {
    info.sCountryCode = phone->sCountryCode;
    info.sPhoneNo = phone->sPhoneNo;
    info.dwMbPhoneStatus = phone->dwMbPhoneStatus;
    // These two limits come from record 4 and are separate from those of record 6, which
    // getSmsInfo reads.
    info.wAvailMsgCnt = phone->wAvailMsgCnt;
    info.wTimeLimit = phone->wTimeLimit;
  }
  info.wMbGuideType = guide->wMbGuideType;
  info.sMbGuideMsg = guide->sMbGuideMsg;
  info.wMbGuideInfoType = guide->wMbGuideInfoType;
  info.sMbGuideInfo = guide->sMbGuideInfo;
  *detail = std::move(info);
  // Read from `detail` because `info` has been moved from. A null `devSetup` is allowed.
  if (devSetup) *devSetup = detail->dwDevSetup;
  return true;
}

namespace {

// The generic failure 17 for a slot the delegate lacks.
void needMethod(const SorvDevLockDelegate& d, const char* text) {
  // The delegate hears code 16, with 17 and the text in the error record, as returnDevLockFail
  // builds it.
  if (!d.onDevLockFail) return;
  const DevLockOutcome o = returnDevLockFail(kDevLockErrBadReply, text);
  d.onDevLockFail(o.code, o.error);
}

}  // namespace

void deliverDevLockOutcome(const SorvDevLockDelegate& d, const DevLockOutcome& o) {
  // One branch runs per outcome, and each tests its slot before using it. The switch has no
  // default, so a compiler that checks enum switches can report a new Call without a branch.
  switch (o.call) {
    case Call::None: return;
    case Call::QueryStatusSucc:
      if (!d.onQueryStatusSucc) return needMethod(d, "need onQueryStatusSucc.");
      // A null detail is delivered as a default one, so the slot gets an object either way.
      return d.onQueryStatusSucc(o.devSetup, o.detail ? *o.detail : SorvDevLocStatusInfo{});
    case Call::CloseDevLockSucc:
      if (!d.onCloseDevLockSucc) return needMethod(d, "need onCloseDevLockSucc.");
      return d.onCloseDevLockSucc();
    case Call::AskSmsSucc:
      if (!d.onAskSmsSucc) return needMethod(d, "need onAskSmsSucc.");
      return d.onAskSmsSucc(o.availMsgCnt, o.timeLimit);
    case Call::OpenDevLockSucc:
      if (!d.onOpenDevLockSucc) return needMethod(d, "need onOpenDevLockSucc.");
      return d.onOpenDevLockSucc();
    case Call::CheckSmsCodeFailed:
      if (!d.onCheckSmsCodeFailed) return needMethod(d, "need onCheckSmsCodeFailed.");
      return d.onCheckSmsCodeFailed(o.error);
    case Call::QueryStatusFail:
      if (!d.onQueryStatusFail) return needMethod(d, "need onQueryStatusFail.");
      return d.onQueryStatusFail(o.code, o.error);
    case Call::CloseDevLockFail:
      if (!d.onCloseDevLockFail) return needMethod(d, "need onCloseDevLockFail.");
      return d.onCloseDevLockFail(o.code, o.error);
    case Call::AskSmsFail:
      if (!d.onAskSmsFail) return needMethod(d, "need onAskSmsFail.");
      return d.onAskSmsFail(o.code, o.availMsgCnt, o.timeLimit, o.error);
    case Call::OpenDevLockFail:
      if (!d.onOpenDevLockFail) return needMethod(d, "need onOpenDevLockFail.");
      return d.onOpenDevLockFail(o.code, o.error);
    case Call::DevLockFail:
      if (d.onDevLockFail) d.onDevLockFail(o.code, o.error);
      return;
  }
}

}  // namespace sorvel
