// The engine's reply side: the record lists of a deciphered reply, filed, and its reply code
// turned into exactly one callback.
#include "login/protocol/SorvProtocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "login/core/ErrorLogReport.h"
#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvTlvFactory.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvErrInfo.h"
#include "login/protocol/SorvProtocolDetail.h"
#include "login/protocol/SorvProtocolHooks.h"
#include "login/protocol/SorvWording.h"
#include "login/transport/SorvTransportServices.h"
#include "platform/ui/AlertView.h"

namespace sorvel {

using namespace protocol_detail;

void SorvProtocol::readReply(const SorvExchangeAction& reply) {
  // A view into reply.plain, not a copy; the reply must outlive the decoding.
  std::span<const uint8_t> in(reply.plain);
  in = in.subspan(reply.recordsAt);
  // Set before the records are read, because afterDecodedReply takes the code from this field for
  // both the report and the action.
  cReplyCode_ = reply.code;
  if (!decodeTlvList(in, reply.restricted)) return recvPkgError(reply.plain);
  afterDecodedReply(reply.restricted);
}

// Reads a 16-bit count, then a tag and a record that many times; each record's decode moves `in`
// past itself. Records are filed as they come, so a false return does not take back the earlier
// ones. Bytes after the last record are ignored.
bool SorvProtocol::decodeTlvList(std::span<const uint8_t>& in, bool restricted) {
  const size_t start = in.size();
  uint16_t count = 0;
  if (!readU16(in, count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t tag = 0;
    if (!readU16(in, tag)) return false;
    const size_t offset = start - in.size();
    TlvPtr tlv(SorvTlvFactory::initSharedTlvWithTag(tag));
    if (tlv->decode(in) != 0) {
      // Tag, length and offset only: the bytes may hold tickets and keys.
      SORV_LOG(0, "tlv 0x%x decode failed: %zu bytes left at offset %zu", static_cast<unsigned>(tag), in.size(),
               offset);
      return false;
    }
    // These two are containers: their inner records are filed, they themselves are not. 0x161
    // holds a plain list, 0x119 one enciphered under A1_Key_ as it stands when the reply is read.
    // In a restricted reply 0x119 is stepped over unopened.
    if (tag == 0x161 || tag == 0x119) {
      const std::vector<uint8_t>* value = buffValue(tlv.get());
      if (!value) return false;
      if (tag == 0x161) {
        if (!decodeInnerList(*value, tag, restricted)) return false;
      } else if (!restricted) {
        auto plain = SorvelRuvoDecrypt(*value, SorvKey(A1_Key_));
        if (!plain || plain->size() > kSorvFrameBufferSize) {
          SORV_LOG(0, "0x119 Decrypt error");
          return false;
        }
        if (!decodeInnerList(*plain, tag, false)) return false;
      }
      continue;
    }
    // Even a record that is not used had to be decoded first, since that is what moves `in` to the
    // next tag.
    if (restricted) continue;
    if (tag == 0x183) {
      const std::vector<uint8_t>* value = buffValue(tlv.get());
      if (value && value->size() >= 8) {
        uint64_t mUin = 0;
        // The first 8 bytes are read as one big-endian number: six zeros, then 0x01 0x02, give
        // 258. A shorter value is logged and the reply goes on; the record is filed either way.
        for (size_t b = 0; b < 8; ++b) mUin = (mUin << 8) | (*value)[b];
        if (sorvelPlatformInfo) sorvelPlatformInfo->setDdwSmsVerifyLoginMUin(mUin);
      } else {
        SORV_LOG(1, "tlv 0x183 too short: %zu bytes", value ? value->size() : 0);
      }
    }
    addBasicTlv(tlv);
  }
  return true;
}

// Goes one level deep: a 0x161 or 0x119 found in here is filed like an ordinary record. A false
// return makes the outer list fail too, and with it the whole reply.
bool SorvProtocol::decodeInnerList(std::span<const uint8_t> value, uint16_t outerTag, bool restricted) {
  std::span<const uint8_t> in(value);
  uint16_t count = 0;
  if (!readU16(in, count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t tag = 0;
    if (!readU16(in, tag)) return false;
    const size_t offset = value.size() - in.size();
    TlvPtr tlv(SorvTlvFactory::initSharedTlvWithTag(tag));
    if (tlv->decode(in) != 0) {
      SORV_LOG(0, "tlv 0x%x in 0x%x decode failed: %zu bytes left at offset %zu", static_cast<unsigned>(tag),
               static_cast<unsigned>(outerTag), in.size(), offset);
      return false;
    }
    const bool fallbackSig = outerTag == 0x161 && tag == 0x172;
    if (restricted) {
      // The one thing a restricted reply may change: the signature goes straight from the record
      // to the delegate, past the basic list.
      if (fallbackSig && protocolDelegate_ && protocolDelegate_->isLoginProcess())
        if (const auto* sig = buffValue(tlv.get())) protocolDelegate_->setEcdhBackSig(*sig);
      continue;
    }
    if (tag == 0x183) {
      const std::vector<uint8_t>* v = buffValue(tlv.get());
      if (v && v->size() >= 8) {
        uint64_t mUin = 0;
        for (size_t b = 0; b < 8; ++b) mUin = (mUin << 8) | (*v)[b];
        if (sorvelPlatformInfo) sorvelPlatformInfo->setDdwSmsVerifyLoginMUin(mUin);
      } else {
        SORV_LOG(1, "tlv 0x183 too short: %zu bytes", v ? v->size() : 0);
      }
    }
    // Has to come before the branch below, which reads 0x172 back from the basic list.
    addBasicTlv(tlv);
    if (fallbackSig && protocolDelegate_ && protocolDelegate_->isLoginProcess()) {
      if (const auto* sig = buffValue(basicTlvByTag(0x172).get())) protocolDelegate_->setEcdhBackSig(*sig);
    } else if (outerTag == 0x119 && tag == 0x186) {
      // Called in the middle of decoding, so later records are not filed yet and the callback for
      // the reply code is still to come. The cast relies on the factory making a SorvTlv_0x186 for
      // this tag.
      if (protocolDelegate_)
        protocolDelegate_->protocolSetPwdFlag(nullptr, static_cast<int8_t>(static_cast<SorvTlv_0x186&>(*tlv).cFlag));
    } else if (outerTag == 0x119 && tag == 0x149) {
      showTipsAlert(tlv);
    }
  }
  return true;
}

void SorvProtocol::afterDecodedReply(bool restricted) {
  if (nowHost_ && !restricted) updateIPList();
  networkInfoReport(cReplyCode_, std::nullopt);
  // Held here because the log upload comes last, after a delegate callback that may change the
  // lists.
  TlvPtr t150 = restricted ? nullptr : basicTlvByTag(0x150);
  // Done before the callback, from which the delegate may start its next request. cReplyCode_ is
  // still needed below, so clearing must leave it alone.
  clearInFlight();
  auto err = std::make_shared<SorvErrInfo>();
  bool fromServer = false;
  // A restricted reply files nothing, so a 0x146 in the basic list would belong to something else
  // and must not explain this failure.
  if (!restricted) {
    if (auto t146 = std::dynamic_pointer_cast<SorvTlv_0x146>(basicTlvByTag(0x146))) {
      err->setWErrorCode(t146->wErrorCode);
      err->setSErrorTitle(t146->sErrorTitle);
      err->setSErrorMsg(t146->sErrorMsg);
      err->setWErrorAddType(t146->wErrorInfoType);
      err->setSErrorAdd(t146->sErrorInfo);
      fromServer = true;
    }
  }
  const SorvWording& table = SorvWording::singleton();
  if (!fromServer) err->setSErrorTitle(table.wording(kWordingLoginFailed));
  const SorvReplyAction action = SorvReplyCodeAction(cReplyCode_);
  // The length is passed along because a string_view need not end in a zero.
  SORV_LOG(2, "%.*s", static_cast<int>(action.line.size()), action.line.data());
  if (!action.line2.empty()) SORV_LOG(2, "%.*s", static_cast<int>(action.line2.size()), action.line2.data());
  // The server's own code and text win. Without them, reply code 1 gets error code 18 and the
  // account-or-password message, while the result stays 16.
  auto byLibrary = [&] {
    if (fromServer) return;
    err->setWErrorCode(action.errorCode);
    err->setSErrorMsg(table.wording(action.wordingKey));
  };
  // Set before the callback, so the delegate can already read it there.
  if (action.actionType) replyCodeActionType_ = 1;
  SorvProtocolDelegate* d = protocolDelegate_;
  switch (action.kind) {
    case SorvReplyKind::Success:
      if (d) d->protocolLoginSuccessSig(nullptr);
      break;
    case SorvReplyKind::Picture:
      if (d) d->protocolShowPicture(nullptr);
      break;
    case SorvReplyKind::Challenge:
      if (d) d->caculateChallenge(nullptr);
      break;
    case SorvReplyKind::SecGuid:
      if (d) d->protocolNegotiateSecGUID(nullptr);
      break;
    case SorvReplyKind::SmsVerifyInput:
      if (d) d->protocolInputSmsCodeBySmsVerifyLogin(nullptr);
      break;
    case SorvReplyKind::Failed:
      byLibrary();
      failure(action.result, err);
      break;
    case SorvReplyKind::SmsError:
      byLibrary();
      if (d) d->protocolLoginError(nullptr, action.result, err);
      break;
    case SorvReplyKind::SmsRecord: {
      auto phone = std::make_shared<SorvMbPhoneInfo>();
      if (onDevLockSmsCheck(*phone)) {
        SORV_LOG(2, "tagsms TimeLimit = %d", phone->wTimeLimit);
        SORV_LOG(2, "need inputSMScheck");
        if (d) d->protocolInputSmsCode(nullptr, phone);
      } else {
        // Without the phone records there is nothing to ask the user for, so code 160 ends as a
        // login failure with result 19.
        SORV_LOG(0, "onDevLockSmsCheck ERROR");
        byLibrary();
        failure(action.result, err);
      }
      break;
    }
  }
  if (t150) uploadLogDays(*t150);
}

void SorvProtocol::failure(int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  if (protocolDelegate_) protocolDelegate_->protocolLoginFailed(nullptr, result, std::move(errInfo));
}

// The other way out of readReply: it reports, clears and makes its own failure callback, so
// afterDecodedReply must not run as well.
void SorvProtocol::recvPkgError(std::span<const uint8_t> data) {
  networkInfoReport(kRstDamaged, std::string("return pkg error"));
  SORV_LOG(0, "recvPkgError: data.length: %zu", data.size());
  clearInFlight();
  failure(6, SorvErrInfo::makeByLibrary(6, kWordingReturnPkgErr));
}

bool SorvProtocol::onDevLockSmsCheck(SorvMbPhoneInfo& info) const {
  auto t174 = basicTlvByTag(0x174);
  auto t178 = std::dynamic_pointer_cast<SorvTlv_0x178>(basicTlvByTag(0x178));
  // Both records are required, though 0x174 is only tested for presence; the values come from
  // 0x178.
  if (!t174 || !t178) {
    SORV_LOG(0, "tlv_174=%s, tlv_178=%s", t174 ? "held" : "none", t178 ? "held" : "none");
    return false;
  }
  info.sCountryCode = t178->sCountryCode;
  info.sPhoneNo = t178->sPhoneNo;
  info.wAvailMsgCnt = t178->wAvailMsgCnt;
  info.wTimeLimit = t178->wTimeLimit;
  // 0x17b overrides the count and time limit just copied: with 5 messages in 0x178 and 3 in 0x17b,
  // the result is 3.
  if (auto t17b = std::dynamic_pointer_cast<SorvTlv_0x17b>(basicTlvByTag(0x17b))) {
    info.wAvailMsgCnt = t17b->wAvailMsgCnt;
    info.wTimeLimit = t17b->wTimeLimit;
  }
  info.dwMbPhoneStatus = t178->dwMbPhoneStatus;
  auto t179 = std::dynamic_pointer_cast<SorvTlv_0x179>(basicTlvByTag(0x179));
  info.sUnionVerifyUrl = t179 ? t179->sUnionVerifyUrl : std::nullopt;
  if (auto t17d = std::dynamic_pointer_cast<SorvTlv_0x17d>(basicTlvByTag(0x17d))) {
    info.wMbGuideType = t17d->wMbGuideType;
    info.sMbGuideMsg = t17d->sMbGuideMsg;
    info.wMbGuideInfoType = t17d->wMbGuideInfoType;
    info.sMbGuideInfo = t17d->sMbGuideInfo;
  }
  const auto* protect = buffValue(basicTlvByTag(0x17e).get());
  info.sProtectInfo = protect ? SorvUtf8Text(*protect) : std::nullopt;
  return true;
}

void SorvProtocol::showTipsAlert(std::shared_ptr<SorvTlv> record) {
  auto tips = std::dynamic_pointer_cast<SorvTlv_0x149>(record);
  if (!tips) return;
  // Keeps the engine alive until the alert is done with it; this works only while a shared_ptr
  // owns the engine.
  auto self = shared_from_this();
  platform::DispatchQueue::main()->async([self, tips] {
    auto holder = std::make_shared<platform::AlertViewDelegate>();
    std::weak_ptr<platform::AlertViewDelegate> weakHolder = holder;
    holder->clickedButtonAtIndex = [self](platform::AlertView&, int) {
      // The list belongs to the run queue: read it there, as it is at this moment.
      std::shared_ptr<SorvTlv_0x149> held;
      auto read = [&] { held = std::dynamic_pointer_cast<SorvTlv_0x149>(self->basicTlvByTag(0x149)); };
      auto queue = self->processQueue_;
      // A sync onto the queue that is already running this code would deadlock, so in that case
      // the list is read directly.
      if (queue && platform::DispatchQueue::current() != queue.get()) queue->sync(read);
      else read();
      // This is the record held at the time of the click, which may be newer than the one on
      // display. Only type 1 with a non-empty address opens anything.
      if (!held || held->wTipsType != 1 || !held->sOtherInfo || held->sOtherInfo->empty()) return;
      if (!isWebUrl(*held->sOtherInfo)) {
        SORV_LOG(1, "tips address not opened: not http or https");
        return;
      }
      OpenUrl open;
      {
        // The handler is copied under the lock and called after it is released, so the mutex is
        // not held while foreign code runs.
        std::lock_guard lock(openUrlMutex());
        open = openUrlHandler();
      }
      if (open) open(*held->sOtherInfo);
      else SORV_LOG(1, "tips address not opened: no handler");
    };
    // The delegate keeps itself (and the engine) until the alert has gone; 0.1 s later it lets go.
    holder->didDismissWithButtonIndex = [self, holder](platform::AlertView&, int) mutable {
      // Taking `holder` out of the closure ends the cycle that kept the delegate alive. Clearing
      // the callbacks waits for a later turn of the queue, because doing it here would destroy the
      // closure that is still running.
      auto keep = std::move(holder);
      platform::DispatchQueue::main()->after(std::chrono::milliseconds(100), [keep] {
        keep->clickedButtonAtIndex = nullptr;
        keep->didDismissWithButtonIndex = nullptr;
      });
    };
    // The alert is handed only a weak pointer; the delegate lives through the reference its own
    // dismiss callback holds.
    auto alert = platform::AlertView::create(tips->sTipsTitle, tips->sTipsContent, weakHolder,
                                             SorvWording::singleton().wording(kWordingOK));
    alert->show();
  });
}

}  // namespace sorvel
