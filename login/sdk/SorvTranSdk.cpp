/*
 * Turns one transfer request into one carrier send and at most one delegate call. A send first
 * checks that the object is idle and, for an account, finds its number and ticket; a request
 * refused here is answered by its return code. The flag iInTranProcess_ ties the two halves
 * together: send() raises it, and the carrier's callback must change it from 1 to 0 before it may
 * report. A callback that finds it already 0 is logged and dropped.
 */
#include "login/sdk/SorvTranSdk.h"

#include <charconv>

#include "login/core/MemSig.h"
#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdk.h"

namespace sorvel {

// The carrier is made after the object because weak_from_this() gives an empty pointer until a
// shared_ptr owns it, so this step cannot move into the constructor.
std::shared_ptr<SorvTranSdk> SorvTranSdk::initWithSorvelSdk(LoginObject sdk,
                                                            std::weak_ptr<SorvTranCallbackProtocol> delegate,
                                                            std::shared_ptr<RemortServerList> serverList) {
  InitSorvelPlatformInfo();
  auto self = std::make_shared<SorvTranSdk>(Private{}, std::move(sdk), std::move(delegate));
  self->transport_ = SorvTransport::initTranWithClientVer(kClientVer, kPubNo, kClientType, self->weak_from_this(),
                                                          std::move(serverList));
  return self;
}

SorvTranSdk::SorvTranSdk(Private, LoginObject sdk, std::weak_ptr<SorvTranCallbackProtocol> delegate)
    : sorvSdkHelper_(std::move(sdk)), tranDelegate_(std::move(delegate)) {}

// The carrier is null if construction stopped before initWithSorvelSdk assigned it.
SorvTranSdk::~SorvTranSdk() {
  if (transport_) transport_->resetTransport();
}

// send() comes here only for results other than kSent, so the flag it has just lowered stays down.
int32_t SorvTranSdk::returnTranValue(uint8_t result) {
  switch (result) {
    case SorvTransport::kSent: iInTranProcess_ = 1; return kOk;
    case SorvTransport::kConnectRefused: return 1;  // the carrier's send never gives it
    case SorvTransport::kNoServer: return kNoServer;
    default: return kBadData;
  }
}

// The delegate is not told. While the flag stays 0, a late outcome of the abandoned transfer is
// dropped by the callbacks.
bool SorvTranSdk::resetTranProcess() {
  transport_->resetTransport();
  iInTranProcess_ = 0;
  return true;
}

void SorvTranSdk::setTranDelegate(std::weak_ptr<SorvTranCallbackProtocol> delegate) {
  std::lock_guard lock(delegateMutex_);
  tranDelegate_ = std::move(delegate);
}

// The caller gets a strong pointer and the lock is gone on return, so the receiver lives through
// its callback and may call setTranDelegate from inside it without deadlock.
std::shared_ptr<SorvTranCallbackProtocol> SorvTranSdk::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return tranDelegate_.lock();
}

int32_t SorvTranSdk::send(uint32_t uin, uint32_t appid, uint32_t role, int32_t type, const std::shared_ptr<MemSig>& st,
                          const Bytes& data, uint32_t svrTime, uint8_t isEcdh) {
  // Busy from before the carrier writes, so an outcome that comes at once is not dropped.
  iInTranProcess_ = 1;
  const uint8_t result = transport_->sendToSorvelTran(uin, appid, role, type, st, nullptr, data, svrTime, isEcdh);
  // Sent: the outcome may already have come and cleared the flag, which must stay as it left it.
  if (result == SorvTransport::kSent) return kOk;
  // Without this, every later sendToSorvelTran would return kBusy.
  iInTranProcess_ = 0;
  return returnTranValue(result);
}

// The checks run in a fixed order: a call without data during a running transfer gives 6, not 17.
int32_t SorvTranSdk::sendToSorvelTran(const std::string& account, uint32_t appid, uint32_t role,
                                      const std::optional<Bytes>& data, uint8_t isEcdh) {
  if (iInTranProcess_.load() == 1) return kBusy;
  if (!data) return kBadData;
  // Declared beside sdk so that whatever SorvMainObjectOf stores in it lives as long as the raw
  // pointer is used.
  std::shared_ptr<SorvSdk> holder;
  SorvSdk* sdk = SorvMainObjectOf(sorvSdkHelper_, holder);
  if (!sdk) return kNoTicket;
  // The account text as given (a name through the name table); no trimming here.
  const std::optional<std::string> number = sdk->numberTextOf(account);
  if (!number) {
    SORV_LOG(1, "transfer: no number for the account");
    return kNoTicket;
  }
  const auto& sigs = sdk->sdkSigDictionary();
  auto it = sigs.find(*number);
  // An unknown number, a null entry and a missing ticket all end as a null st and the same code.
  std::shared_ptr<MemSig> st = it != sigs.end() && it->second ? it->second->sigByAppid(appid, "ST") : nullptr;
  if (!st) {
    SORV_LOG(1, "transfer: no ST ticket for appid %u", appid);
    return kNoTicket;
  }
  uint64_t uin = 0;
  std::from_chars(number->data(), number->data() + number->size(), uin);
  return send(static_cast<uint32_t>(uin), appid, role, kTypeAccount, st, *data, sdk->serverTime(), isEcdh);
}

int32_t SorvTranSdk::sendToSorvelTran(uint32_t appid, uint32_t role, const std::optional<Bytes>& data, uint8_t isEcdh) {
  if (iInTranProcess_.load() == 1) return kBusy;
  if (!data) return kBadData;
  std::shared_ptr<SorvSdk> holder;
  SorvSdk* sdk = SorvMainObjectOf(sorvSdkHelper_, holder);
  // A missing main object is no error without an account; the server time is then sent as 0.
  return send(0, appid, role, kTypeNoAccount, nullptr, *data, sdk ? sdk->serverTime() : 0, isEcdh);
}

void SorvTranSdk::tranSelfSuccess(SorvTransport&, std::vector<uint8_t> data) {
  // Keeps this object alive if the delegate drops its last other reference during the callback.
  auto self = shared_from_this();
  int32_t busy = 1;
  // The exchange is atomic, so of two outcomes arriving together only one gets past it.
  if (!iInTranProcess_.compare_exchange_strong(busy, 0)) {
    SORV_LOG(2, "transfer success with no transfer under way: dropped");
    return;
  }
  resetTranProcess();
  auto d = delegate();
  if (!d) return;
  if (d->answers(SorvTranCallbackProtocol::Method::TranSuccessV2)) d->tranSuccess_v2(*this, data);
  else d->tranSuccessWithData(data);
}

// Claims the same flag as tranSelfSuccess, so one transfer cannot report both success and failure.
// The code and message reach the delegate unchanged.
void SorvTranSdk::tranSelfFailed(SorvTransport&, int32_t result, const std::optional<std::string>& msg) {
  auto self = shared_from_this();
  int32_t busy = 1;
  if (!iInTranProcess_.compare_exchange_strong(busy, 0)) {
    SORV_LOG(2, "transfer failure %d with no transfer under way: dropped", result);
    return;
  }
  resetTranProcess();
  auto d = delegate();
  if (!d) return;
  if (d->answers(SorvTranCallbackProtocol::Method::TranFailedV2)) d->tranFailed_v2(*this, result, msg);
  else d->tranFailed(result, msg);
}

}  // namespace sorvel
