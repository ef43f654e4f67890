// The carrier's outcomes: a reply is read by the current command; what it changes in the stores is
// applied on the run queue, and only then does the flow go back to idle (or to verified after a
// verification), before the delegate hears of it on the main queue.

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvWording.h"
#include "login/qrcode/QRCodeCmd_0x12.h"
#include "login/qrcode/QRCodeCmd_0x13.h"
#include "login/qrcode/QRCodeCmd_0x14.h"
#include "login/qrcode/QRCodeCmd_0x31.h"
#include "login/qrcode/QRCodeSdk.h"
#include "login/qrcode/QRCodeSdkPrepared.h"

namespace sorvel {

using DelegateMethod = QRCodeSdkDelegate::Method;
using Call = std::function<void(QRCodeSdkDelegate&)>;

namespace {

std::string_view wordingKeyForVerifyResult(uint8_t result) {
  switch (result) {
    case 0x30: return kWordingQrNotConformed;
    case 0x11: return kWordingQrTimeExpired;
    case 0x10: return kWordingLoginFailedSoTry;
    default: return kWordingRefressh;
  }
}

// A network failure or no server is 1; anything else the carrier reports is 16.
int32_t transferFailureCode(int32_t result) { return result == 1 || result == 18 ? 1 : 16; }

Call failed(int32_t code, std::optional<std::string> msg) {
  return [code, msg = std::move(msg)](QRCodeSdkDelegate& d) { d.qrCodeFailed(code, msg); };
}

}  // namespace

void QRCodeSdk::finishOutcome(State next) {
  // The state and the mark change together: a caller who sees the new state can start the next
  // request at once.
  std::lock_guard lock(mutex_);
  iQRCodeState_ = next;
  outstanding_ = false;
  awaitingOutcome_ = false;
}

void QRCodeSdk::tranSuccessWithData(const Bytes& data) {
  std::shared_ptr<QRCodeCmd> cmd;
  Kind kind = Kind::None;
  int rc = -1;
  {
    std::lock_guard lock(mutex_);
    if (!awaitingOutcome_) return;
    awaitingOutcome_ = false;
    cmd = qrCodeCmd_;
    kind = kind_;
    std::span<const uint8_t> in(data);
    // Read under the lock: the record getters read the same command.
    if (cmd) rc = cmd->decode(in);
    if (rc == 0) retryTimes_ = 0;
  }
  if (rc != 0) {
    SORV_LOG(1, "QR reply not readable (%zu bytes)", data.size());
    finishOutcome(kIdle);
    report(failed(kNotBuilt, std::nullopt));
    return;
  }
  handleReply(kind, cmd);
}

void QRCodeSdk::handleReply(Kind kind, const std::shared_ptr<QRCodeCmd>& cmd) {
  Call call;
  std::function<void()> store;  // what the reply leaves on the login queue before the app hears of it
  switch (kind) {
    case Kind::Picture: {
      const auto& c = static_cast<const QRCodeCmd_0x31&>(*cmd);
      if (c.cResult == 0) {
        if (sorvelPlatformInfo) sorvelPlatformInfo->setQrSig(c.qrSig);
        call = [pic = c.qrPicData, expire = c.dwExpireTime, query = c.wQueryTime](QRCodeSdkDelegate& d) {
          if (d.answers(DelegateMethod::ShowQrPicSucc)) d.showQrPic_succ(pic, expire, query);
        };
      } else {
        call = [result = c.cResult, msg = c.errMsg](QRCodeSdkDelegate& d) {
          if (d.answers(DelegateMethod::ShowQrPicFailed)) d.showQrPic_failed(result, msg);
        };
      }
      break;
    }
    case Kind::Query: {
      const auto& c = static_cast<const QRCodeCmd_0x12&>(*cmd);
      if (c.cResult == 0) {
        // The tickets are stored before the app hears of the confirmation.
        store = [cmd] { (void)static_cast<const QRCodeCmd_0x12&>(*cmd).saveTicketBlock(); };
        call = [uin = c.ddwUin](QRCodeSdkDelegate& d) {
          if (d.answers(DelegateMethod::AuthSucc)) d.auth_succ(uin);
        };
      } else {
        call = [result = c.cResult, msg = c.errMsg](QRCodeSdkDelegate& d) {
          if (d.answers(DelegateMethod::AuthFailed)) d.auth_failed(result, msg);
        };
      }
      break;
    }
    case Kind::Verify: {
      const auto& c = static_cast<const QRCodeCmd_0x13&>(*cmd);
      if (c.cResult == 0) {
        store = [cmd] { static_cast<const QRCodeCmd_0x13&>(*cmd).applyReply(); };
        call = [time = c.dwStTime, name = c.appName](QRCodeSdkDelegate& d) { d.qrCodeVerify_succ(time, name); };
      } else {
        // A message that was not UTF-8 is replaced by the table's text for the result.
        std::optional<std::string> msg = c.errMsg;
        if (!msg) msg = SorvWording::singleton().wording(wordingKeyForVerifyResult(c.cResult));
        call = [msg = std::move(msg)](QRCodeSdkDelegate& d) { d.qrCodeVerify_failed(16, msg); };
      }
      break;
    }
    case Kind::Confirm: {
      const auto& c = static_cast<const QRCodeCmd_0x14&>(*cmd);
      if (c.cResult == 0) {
        if (c.ticketBlock) store = [cmd] { (void)static_cast<const QRCodeCmd_0x14&>(*cmd).saveTicketBlock(); };
        call = [time = c.dwStTime, name = c.appName](QRCodeSdkDelegate& d) { d.qrCodeConfirm_succ(time, name); };
      } else {
        call = [msg = c.errMsg](QRCodeSdkDelegate& d) { d.qrCodeConfirm_failed(16, msg); };
      }
      break;
    }
    case Kind::None: break;
  }
  const State next = kind == Kind::Verify && cmd->cResult == 0 ? kVerified : kIdle;
  const auto queue = store ? loginQueue() : nullptr;
  if (!queue || queue->isCurrent()) {
    if (store) store();
    finishOutcome(next);
    report(std::move(call));
    return;
  }
  // The new state is published on the login queue after the reply's stores (the need-ticket flag,
  // the tickets), because the next request reads those stores on that queue and must not run
  // before them: until then the request counts as out, so one queued ahead of the stores is
  // refused. Posted, never waited for, since the login queue syncs onto the carrier's queue.
  queue->async([self = weak_from_this(), store = std::move(store), call = std::move(call), next]() mutable {
    store();
    if (auto sdk = self.lock()) {
      sdk->finishOutcome(next);
      sdk->report(std::move(call));
    }
  });
}

void QRCodeSdk::tranFailed(int32_t result, const std::optional<std::string>& msg) {
  Kind kind = Kind::None;
  uint16_t retries = 0;
  {
    std::lock_guard lock(mutex_);
    if (!awaitingOutcome_) return;
    awaitingOutcome_ = false;
    kind = kind_;
    retries = retryTimes_;
  }
  Call call;
  if (result == kResultEcdhRefused && retries == 0 && (kind == Kind::Picture || kind == Kind::Query)) {
    // Sent from inside the outcome: the carrier keeps the key agreement off for it, so it goes
    // with the server's back-signature.
    const int32_t rc = resendAfterRefusal();
    if (rc == 0) return;  // its own outcome ends it
    call = failed(transferFailureCode(rc), msg);
  } else if (result == kResultEcdhRefused) {
    call = failed(16, msg);
  } else {
    call = failed(transferFailureCode(result), msg);
  }
  finishOutcome(kIdle);
  report(std::move(call));
}

int32_t QRCodeSdk::resendAfterRefusal() {
  Kind kind = Kind::None;
  uint32_t appid = 0, subAppid = 0;
  std::shared_ptr<QRParams> params;
  {
    std::lock_guard lock(mutex_);
    retryTimes_ = 1;
    kind = kind_;
    appid = retryParams_dwAppid_;
    subAppid = retryParams_dwSubAppid_;
    params = retryParams_params_;
  }
  auto p = kind == Kind::Picture ? preparePicture(appid, subAppid, params) : prepareQuery(appid);
  if (!p) return kNotBuilt;
  SORV_LOG(2, "key agreement refused: 0x%x resent once", static_cast<unsigned>(p->cmd->wCmd));
  return start(std::move(*p), kIdle, true);
}

}  // namespace sorvel
