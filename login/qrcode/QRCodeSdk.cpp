/*
 * Builds the showing device's requests and holds the sending step that both devices share. A
 * request is prepared on the login run queue, then start() makes it the current one, hands it to
 * the carrier and undoes everything if the carrier refuses. The outcome comes later through the
 * tran callbacks, which read the current command, settle the next state and use report() to reach
 * the delegate. State, current command and retry values are shared under one mutex, which is
 * released before the carrier is called. A query needs the QR signature that a successful picture
 * reply stores.
 */
#include "login/qrcode/QRCodeSdk.h"

#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/qrcode/QRCodeCmd_0x12.h"
#include "login/qrcode/QRCodeCmd_0x13.h"
#include "login/qrcode/QRCodeCmd_0x14.h"
#include "login/qrcode/QRCodeCmd_0x31.h"
#include "login/qrcode/QRCodeScan.h"
#include "login/qrcode/QRCodeSdkPrepared.h"
#include "login/sdk/SorvLoginObject.h"
#include "login/sdk/SorvSdk.h"
#include "platform/dispatch/Dispatch.h"

namespace sorvel {

// ----- Construction

std::shared_ptr<QRCodeSdk> QRCodeSdk::initWithQRCodeSdk(LoginObject sdk, std::weak_ptr<QRCodeSdkDelegate> delegate) {
  InitSorvelPlatformInfo();
  auto self = std::make_shared<QRCodeSdk>(Private{}, sdk, std::move(delegate));
  // The carrier is made here rather than in the constructor, because weak_from_this() yields an
  // empty pointer until a shared_ptr owns the object.
  self->qrCodeTransportSdk_ = SorvTranSdk::initWithSorvelSdk(std::move(sdk), self->weak_from_this());
  return self;
}

QRCodeSdk::QRCodeSdk(Private, LoginObject sdk, std::weak_ptr<QRCodeSdkDelegate> delegate)
    : sorvelSdkHelper_(std::move(sdk)), qrCodeDelegate_(std::move(delegate)) {}

QRCodeSdk::~QRCodeSdk() = default;

SorvSdk* QRCodeSdk::mainObject(std::shared_ptr<SorvSdk>& holder) const {
  return SorvMainObjectOf(sorvelSdkHelper_, holder);
}

std::shared_ptr<platform::DispatchQueue> QRCodeSdk::loginQueue() const { return SorvLoginQueueOf(sorvelSdkHelper_); }

// The request methods pass lambdas that capture their arguments by reference, so the body must
// have finished by the time this returns.
int32_t QRCodeSdk::onLoginQueue(const std::function<int32_t()>& body) const {
  return SorvRunOnLoginQueue(sorvelSdkHelper_, body, kWrongState, "QR request");
}

// The posted block holds the delegate weakly and does not hold the flow: the call is still
// delivered after the flow is gone, and dropped when the delegate is. An empty call is ignored.
void QRCodeSdk::report(std::function<void(QRCodeSdkDelegate&)> call) const {
  if (!call) return;
  platform::DispatchQueue::main()->async([delegate = qrCodeDelegate_, call = std::move(call)] {
    if (auto d = delegate.lock()) call(*d);
  });
}

// ----- Reading scanned texts

std::optional<QRCodeSdk::Bytes> QRCodeSdk::parseQRCode(const std::optional<std::string>& text) {
  return QRCodeParseLoginCode(text);
}

uint32_t QRCodeSdk::getAppidByLoginQRCode(const std::optional<std::string>& text) {
  return QRCodeAppidOfLoginCode(text);
}

// ----- State

int32_t QRCodeSdk::iQRCodeState() const {
  std::lock_guard lock(mutex_);
  return iQRCodeState_;
}

uint16_t QRCodeSdk::retryTimes() const {
  std::lock_guard lock(mutex_);
  return retryTimes_;
}

std::optional<QRCodeSdk::Bytes> QRCodeSdk::getVerifyTlvDataBy(int32_t tag) const {
  // Without the range check the narrowing below would alias tags: 65539 would find record 3.
  if (tag < 0 || tag > 0xFFFF) return std::nullopt;
  std::lock_guard lock(mutex_);
  // The kind makes the cast below valid, since start() changes kind and command together under
  // this mutex. Once another request starts, the old records can no longer be reached.
  if (kind_ != Kind::Verify || !qrCodeCmd_) return std::nullopt;
  const auto& records = static_cast<const QRCodeCmd_0x13&>(*qrCodeCmd_).rspTlvDataDic();
  const auto it = records.find(static_cast<uint16_t>(tag));
  return it == records.end() ? std::nullopt : std::optional<Bytes>(it->second);
}

std::optional<QRCodeSdk::Bytes> QRCodeSdk::getQueryTlvDataBy(int32_t tag) const {
  if (tag < 0 || tag > 0xFFFF) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (kind_ != Kind::Query || !qrCodeCmd_) return std::nullopt;
  const auto& records = static_cast<const QRCodeCmd_0x12&>(*qrCodeCmd_).rspTlvList();
  // This command keys its records by decimal text, so tag 25 is looked up as "25".
  const auto it = records.find(std::to_string(tag));
  return it == records.end() ? std::nullopt : std::optional<Bytes>(it->second);
}

// ----- Starting a request

int32_t QRCodeSdk::start(Prepared p, State from, bool resend) {
  // What a refusal puts back.
  struct Saved {
    int32_t state;
    Kind kind;
    std::shared_ptr<QRCodeCmd> cmd;
    uint64_t uin;
    std::shared_ptr<MemSig> tgt;
    uint32_t appid, subAppid;
    std::shared_ptr<QRParams> params;
  } saved;
  {
    std::lock_guard lock(mutex_);
    // Callers looked at the state before building the package, but the lock was free since then,
    // so it is checked again here, where the fields are taken over. A resend skips the check: it
    // runs while the first request still counts as outstanding and its state is not idle.
    if (!resend && (outstanding_ || iQRCodeState_ != from)) return kWrongState;
    saved = {iQRCodeState_,
             kind_,
             qrCodeCmd_,
             ddwAccountUin_,
             accountTGTSig_,
             retryParams_dwAppid_,
             retryParams_dwSubAppid_,
             retryParams_params_};
    // All of this must be in place before the send. The tran callbacks ignore an outcome unless
    // awaitingOutcome_ is set, and they decode it with whatever command is current.
    iQRCodeState_ = p.state;
    kind_ = p.kind;
    qrCodeCmd_ = p.cmd;
    outstanding_ = true;
    awaitingOutcome_ = true;
    if (p.kind == Kind::Verify) {
      // confirmOnQueue() later takes the account and ticket from here.
      ddwAccountUin_ = p.accountUin;
      accountTGTSig_ = p.tgt;
    } else if (p.kind == Kind::Picture || p.kind == Kind::Query) {
      // Kept so that resendAfterRefusal() can build the request anew. A query needs the app id
      // alone and leaves the last picture's other values untouched.
      retryParams_dwAppid_ = p.appid;
      if (p.kind == Kind::Picture) {
        retryParams_dwSubAppid_ = p.subAppid;
        retryParams_params_ = p.params;
      }
    } else if (p.kind == Kind::Confirm) {
      // The app's records go with this confirmation; one added meanwhile waits for the next.
      for (const auto& [tag, value] : p.uploads) {
        // The value is compared as well as the tag: if tag 5 was sent with bytes A and the app has
        // since set it to B, B stays for the next confirmation.
        if (auto it = uploadTlvDataDic_.find(tag); it != uploadTlvDataDic_.end() && it->second == value)
          uploadTlvDataDic_.erase(it);
      }
    }
  }
  // The process-wide values go in place before the send, since its reply may come before the send
  // returns: a new verification asks afresh whether the password ticket must go with the
  // confirmation, and a confirmation uploading that ticket deciphers its reply under the ticket's key.
  std::optional<uint8_t> savedNeedWta1;
  std::optional<Bytes> savedScanKey;
  if (sorvelPlatformInfo && p.kind == Kind::Verify) {
    savedNeedWta1 = sorvelPlatformInfo->needWta1();
    sorvelPlatformInfo->setNeedWta1(0);
  }
  if (sorvelPlatformInfo && p.setsScanKey) {
    savedScanKey = sorvelPlatformInfo->scan_A1Key();
    sorvelPlatformInfo->setScan_A1Key(p.scanKey);
  }
  // Verify and confirm name an account, picture and query do not, and that picks the call. The
  // mutex is free here, so an outcome that arrives during the send can take it.
  const int32_t rc = p.account ? qrCodeTransportSdk_->sendToSorvelTran(*p.account, p.appid, kRole, p.package)
                               : qrCodeTransportSdk_->sendToSorvelTranECDH(p.appid, kRole, p.package);
  // After a successful send no field may be touched, since the outcome may already have been
  // handled and moved the state on.
  if (rc == 0) return 0;
  SORV_LOG(1, "QR request 0x%x refused by the carrier: %d", static_cast<unsigned>(p.cmd->wCmd), rc);
  // Refused: nothing went out, so the process-wide values are put back, unless another user of
  // them has changed them meanwhile.
  if (savedNeedWta1 && sorvelPlatformInfo->needWta1() == 0) sorvelPlatformInfo->setNeedWta1(*savedNeedWta1);
  // The flag is tested rather than the saved key, because having no key is also a value that may
  // need putting back.
  if (p.setsScanKey && sorvelPlatformInfo && sorvelPlatformInfo->scan_A1Key() == p.scanKey)
    sorvelPlatformInfo->setScan_A1Key(savedScanKey);
  // No other request can have started since the fields were saved, because outstanding_ has been
  // true all along, so they can be restored without comparing.
  std::lock_guard lock(mutex_);
  iQRCodeState_ = saved.state;
  kind_ = saved.kind;
  qrCodeCmd_ = saved.cmd;
  ddwAccountUin_ = saved.uin;
  accountTGTSig_ = saved.tgt;
  retryParams_dwAppid_ = saved.appid;
  retryParams_dwSubAppid_ = saved.subAppid;
  retryParams_params_ = saved.params;
  // A record the app set under the same tag in the meantime is newer and wins; try_emplace fills
  // only the tags that are free.
  for (auto& [tag, value] : p.uploads) uploadTlvDataDic_.try_emplace(tag, std::move(value));
  awaitingOutcome_ = false;
  // A resend's outcome is still being handled; its handler ends it.
  if (!resend) outstanding_ = false;
  return rc;
}

std::optional<QRCodeSdk::Prepared> QRCodeSdk::preparePicture(uint32_t appid, uint32_t subAppid,
                                                             std::shared_ptr<QRParams> params) const {
  auto cmd = std::make_shared<QRCodeCmd_0x31>();
  QRCodeSetHead(*cmd, 0);
  cmd->dwAppid = appid;
  auto app = std::make_shared<QRCodeTlv_22>();
  app->dwAppID = appid;
  app->dwSubAppID = subAppid;
  auto picture = std::make_shared<QRCodeTlv_27>();
  // Without parameters the record keeps the ones it was constructed with.
  if (params) picture->qrParams = params;
  cmd->addReqTlv(QRCodeTlv_22::kTag, app);
  cmd->addReqTlv(QRCodeTlv_27::kTag, picture);
  cmd->addReqTlv(QRCodeTlv_29::kTag, std::make_shared<QRCodeTlv_29>());
  cmd->addReqTlv(QRCodeTlv_31::kTag, std::make_shared<QRCodeTlv_31>());
  auto p = Prepared::encoded(Kind::Picture, kPictureRequested, std::move(cmd), appid);
  if (p) {
    // Stored by start() for a possible resend; the command itself is not reused.
    p->subAppid = subAppid;
    p->params = std::move(params);
  }
  return p;
}

std::optional<QRCodeSdk::Prepared> QRCodeSdk::prepareQuery(uint32_t appid) const {
  auto sig = sorvelPlatformInfo ? sorvelPlatformInfo->qrSig() : std::nullopt;
  if (!sig) return std::nullopt;
  auto cmd = std::make_shared<QRCodeCmd_0x12>();
  QRCodeSetHead(*cmd, 0);
  cmd->dwAppid = appid;
  cmd->qrSig = std::move(sig);
  return Prepared::encoded(Kind::Query, kQuerySent, std::move(cmd), appid);
}

int32_t QRCodeSdk::getQRPic(uint32_t appid, uint32_t subAppid, std::shared_ptr<QRParams> params) {
  return onLoginQueue([&]() -> int32_t {
    // An early answer that saves building a package; start() makes the binding check.
    if (iQRCodeState() != kIdle) return kWrongState;
    auto p = preparePicture(appid, subAppid, params);
    if (!p) return kNotBuilt;
    return start(std::move(*p), kIdle, false);
  });
}

int32_t QRCodeSdk::queryQRconfirm(uint32_t appid) {
  return onLoginQueue([&]() -> int32_t {
    if (iQRCodeState() != kIdle) return kWrongState;
    if (!sorvelPlatformInfo || !sorvelPlatformInfo->qrSig()) {
      // Nothing to ask about: the previous command goes, as a new request would replace it.
      std::lock_guard lock(mutex_);
      if (iQRCodeState_ != kIdle || outstanding_) return kWrongState;
      // From here on both record getters answer none until another request starts.
      qrCodeCmd_.reset();
      kind_ = Kind::None;
      return kNotBuilt;
    }
    auto p = prepareQuery(appid);
    if (!p) return kNotBuilt;
    return start(std::move(*p), kIdle, false);
  });
}

}  // namespace sorvel
