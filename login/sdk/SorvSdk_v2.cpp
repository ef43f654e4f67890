#include "login/sdk/SorvSdk_v2.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvProtocolTransportInstall.h"
#include "login/sdk/SorvShareKey.h"

namespace sorvel {

namespace {

using M = SorvCallbackProtocol_v2::Method;

// Passes the main object's callbacks to a live interface object: the first made, or, once that
// is gone, any other that lives.
class CallbackRelay : public SorvCallbackProtocol {
 public:
  std::shared_ptr<SorvSdk_v2> target() {
    std::lock_guard lock(mutex_);
    if (auto t = target_.lock()) return t;
    for (auto it = live_.begin(); it != live_.end();) {
      if (auto t = it->lock()) {
        target_ = t;
        return t;
      }
      it = live_.erase(it);
    }
    return nullptr;
  }
  void add(const std::shared_ptr<SorvSdk_v2>& sdk) {
    std::lock_guard lock(mutex_);
    if (target_.expired()) target_ = sdk;
    live_.push_back(sdk);
  }
  // Whether another interface object than `leaving` still lives.
  bool othersLive(const SorvSdk_v2* leaving) {
    std::lock_guard lock(mutex_);
    for (const auto& w : live_)
      if (auto t = w.lock(); t && t.get() != leaving) return true;
    return false;
  }

  bool answers(Method m) const override { return true; }
  void loginSuccessSig(std::vector<std::shared_ptr<MemSig>> s, std::shared_ptr<SorvUserInfo> i,
                       std::optional<SorvBytes> p, int32_t tag) override {
    if (auto t = target()) t->loginSuccessSig(std::move(s), std::move(i), std::move(p), tag);
  }
  void loginFailed(int32_t r, std::shared_ptr<SorvErrInfo> e, int32_t tag) override {
    if (auto t = target()) t->loginFailed(r, std::move(e), tag);
  }
  void showPicture(SorvBytes p, SorvWordingDict w, int32_t tag) override {
    if (auto t = target()) t->showPicture(std::move(p), std::move(w), tag);
  }
  void inputSmsCode(std::shared_ptr<SorvMbPhoneInfo> p, int32_t tag) override {
    if (auto t = target()) t->inputSmsCode(std::move(p), tag);
  }
  void inputSmsCodeError(std::shared_ptr<SorvErrInfo> e, int32_t tag) override {
    if (auto t = target()) t->inputSmsCodeError(std::move(e), tag);
  }
  void inputSmsCodeBySmsVerifyLogin(uint16_t c, uint16_t to, std::string m, int32_t tag) override {
    if (auto t = target()) t->inputSmsCodeBySmsVerifyLogin(c, to, std::move(m), tag);
  }
  void inputSmsCodeErrorBySmsVerifyLogin(std::shared_ptr<SorvErrInfo> e, int32_t tag) override {
    if (auto t = target()) t->inputSmsCodeErrorBySmsVerifyLogin(std::move(e), tag);
  }
  void SmsCodeSuccessBySmsVerifyLogin(int32_t tag) override {
    if (auto t = target()) t->SmsCodeSuccessBySmsVerifyLogin(tag);
  }
  void SmsVerifyLoginFailed(int32_t r, std::shared_ptr<SorvErrInfo> e, int32_t tag) override {
    if (auto t = target()) t->SmsVerifyLoginFailed(r, std::move(e), tag);
  }
  void quickLoginSuccess(uint64_t u, uint32_t a, SorvBytes d, int32_t tag) override {
    if (auto t = target()) t->quickLoginSuccess(u, a, std::move(d), tag);
  }
  void quickLoginFailed(int32_t r, std::shared_ptr<SorvErrInfo> e, int32_t tag) override {
    if (auto t = target()) t->quickLoginFailed(r, std::move(e), tag);
  }
  void showWebVerify(std::string u, int32_t tag) override {
    if (auto t = target()) t->showWebVerify(std::move(u), tag);
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<SorvSdk_v2> target_;
  std::vector<std::weak_ptr<SorvSdk_v2>> live_;
};

struct Shared {
  std::mutex mutex;
  std::shared_ptr<SorvSdk> sdk;
  std::shared_ptr<platform::DispatchQueue> queue;
  std::shared_ptr<CallbackRelay> relay;
};
Shared& shared() {
  static Shared s;
  return s;
}

std::string errText(const std::shared_ptr<SorvErrInfo>& e) { return e ? e->sErrorMsg().value_or("(null)") : "(null)"; }
unsigned errCode(const std::shared_ptr<SorvErrInfo>& e) { return e ? e->wErrorCode() : 0; }

}  // namespace

std::shared_ptr<SorvSdk_v2> SorvSdk_v2::initWithBasicInfo_v2(const std::string& version) {
  auto sdk = std::make_shared<SorvSdk_v2>(Private{});
  sdk->construct(version);
  return sdk;
}

std::shared_ptr<SorvSdk_v2> SorvSdk_v2::initWithBasicInfo_v2(const std::string& version,
                                                             std::shared_ptr<SorvLogDelegate> logDelegate) {
  setSorvelLogDelegate(std::move(logDelegate));
  return initWithBasicInfo_v2(version);
}

void SorvSdk_v2::construct(const std::string& version) {
  InitSorvelPlatformInfo();
  {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    if (!s.sdk) {
      s.relay = std::make_shared<CallbackRelay>();
      s.sdk = std::make_shared<SorvSdk>(version, 1, s.relay);
      installSorvProtocolTransport();
    }
    if (!s.queue) s.queue = platform::DispatchQueue::create(kRunQueueLabel);
    s.relay->add(shared_from_this());
    sdk_ = s.sdk;
    queue_ = s.queue;
  }
  sdk_->setSdkDispatchQueue(queue_);
  dwFailedCount_ = 0;

  uint8_t shareKey[16];
  uint8_t pubKey[128];
  uint32_t pubKeyLen = sizeof pubKey;
  Bytes share, pub;
  if (initECDHShareKey(shareKey, pubKey, &pubKeyLen) == 0) {
    share.assign(shareKey, shareKey + 16);
    pub.assign(pubKey, pubKey + pubKeyLen);
  } else {
    // Every request is then enciphered under a key the binary carries: worth an error line.
    SORV_LOG(1, "ECDH: agreement failed, using the fallback share key");
    auto [fallbackPub, fallbackShare] = SorvFallbackEcdhPair();
    pub = std::move(fallbackPub);
    share = std::move(fallbackShare);
  }
  sorvelPlatformInfo->setECDHShareKey(std::span<const uint8_t>(share), std::span<const uint8_t>(pub));
  sorvelPlatformInfo->enableECDH();
}

SorvSdk_v2::~SorvSdk_v2() {
  // Only the last interface object cancels the default login: another object may have started it.
  auto& s = shared();
  std::shared_ptr<CallbackRelay> relay;
  {
    std::lock_guard lock(s.mutex);
    relay = s.relay;
  }
  if (!sdk_ || !queue_ || (relay && relay->othersLive(this))) return;
  auto sdk = sdk_;
  auto reset = [sdk] { sdk->resetLoginProcess(); };
  if (queue_->isCurrent()) {
    reset();
  } else if (queue_->sync(reset) != platform::SyncResult::Ok) {
    queue_->async(reset);
  }
  FreeSorvelPlatformInfo();
}

void SorvSdk_v2::resetSharedForTesting() {
  auto& s = shared();
  std::shared_ptr<SorvSdk> sdk;
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    std::lock_guard lock(s.mutex);
    sdk = std::move(s.sdk);
    queue = std::move(s.queue);
    s.relay.reset();
  }
  // The engines go on the run queue, where their callbacks run.
  if (queue && sdk) queue->sync([&] { sdk.reset(); });
  sdk.reset();
  queue.reset();
  g_dwLoginProcessCount = 0;
}

std::shared_ptr<SorvSdk> SorvSdk_v2::globalSorvelSdk() const { return sdk_; }
std::shared_ptr<platform::DispatchQueue> SorvSdk_v2::runQueue() const { return queue_; }

SorvSdk_v2::Bytes SorvSdk_v2::guid() const { return sorvelPlatformInfo->guid(); }

std::string SorvSdk_v2::guidString() const {
  std::string text;
  char digits[3];
  for (uint8_t b : guid()) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text.substr(0, 32);
}

int32_t SorvSdk_v2::initECDHShareKey(uint8_t* shareKey, uint8_t* pubKey, uint32_t* pubKeyLen) const {
  return SorvAgreeShareKey(SorvEcdhSettings::current().serverPublicKeyHex, shareKey, pubKey, pubKeyLen);
}

void SorvSdk_v2::setLoginDelegate(const Receiver& receiver) {
  {
    std::lock_guard lock(mutex_);
    defaultDeleaget_ = receiver;
  }
  setLoginDelegate(receiver, 0);
}

void SorvSdk_v2::setLoginDelegate(const Receiver& receiver, int32_t tag) {
  if (auto ctx = sdk_->customDataByTag(tag)) ctx->setLoginDelegate(receiver);
}

SorvSdk_v2::Receiver SorvSdk_v2::defaultDeleaget() const {
  std::lock_guard lock(mutex_);
  return defaultDeleaget_.lock();
}

std::map<std::string, std::string> SorvSdk_v2::quickLoginDict() const {
  std::lock_guard lock(mutex_);
  return quickLoginDict_;
}

void SorvSdk_v2::setQuickLoginDict(std::map<std::string, std::string> dict) {
  std::lock_guard lock(mutex_);
  quickLoginDict_ = std::move(dict);
}

// ---------------------------------------------------------------------------------------------
// Requests

int32_t SorvSdk_v2::runOnQueue(const std::function<int32_t()>& body) const {
  int32_t code = kSorvCodeBusy;
  const auto result = queue_->sync([&] { code = body(); });
  if (result != platform::SyncResult::Ok) {
    SORV_LOG(1, "request not run: %s", std::string(platform::describe(result)).c_str());
    return kSorvCodeBusy;
  }
  return code;
}

void SorvSdk_v2::chooseReceiver(SorvelCustomDataForV2& ctx, const Receiver& receiver) const {
  if (receiver) {
    ctx.setLoginDelegate(receiver);
  } else if (!ctx.hasLoginDelegate()) {
    if (auto fallback = defaultDeleaget()) ctx.setLoginDelegate(fallback);
  }
}

std::shared_ptr<SorvelCustomDataForV2> SorvSdk_v2::context(int32_t tag) const { return sdk_->customDataByTag(tag); }

int32_t SorvSdk_v2::checkPasswordArguments(const std::string& account, int32_t& flag, const Password& pwd) {
  if (account.empty()) {
    SORV_LOG(1, "no account, refused");
    return kSorvCodeNoAccount;
  }
  if (flag == 7) flag = kSorvFlagPwdSig;
  // Flag 1 wants text, every other flag data; a missing password passes here.
  if (flag == kSorvFlagPasswdText ? std::holds_alternative<Bytes>(pwd) : std::holds_alternative<std::string>(pwd)) {
    SORV_LOG(1, "password class does not fit flag %d, refused", flag);
    return kSorvCodeBadArgument;
  }
  return 0;
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     uint32_t otherNum, const uint32_t* otherList,
                                                     const Password& pwd, int32_t flag, const Receiver& receiver) {
  if (auto ctx = context(0); ctx && ctx->isInProcoess_v2 == 1) {
    SORV_LOG(1, "login in process, refused");
    return kSorvCodeBusy;
  }
  if (const int32_t refused = checkPasswordArguments(account, flag, pwd)) return refused;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    auto ctx = context(0);
    ctx->setFromQueue(from);
    ctx->setLoginUserAccount(SorvSdk::trim(account));
    ctx->dwLoginAppid = appid;
    ctx->dwLoginBitmap = bitmap;
    ctx->setOtherAppids(otherNum, otherList);
    chooseReceiver(*ctx, receiver);
    const auto list = ctx->otherAppids();
    const int32_t code = sdk_->loginWithPasswd(*ctx->loginUserAccount(), appid, pwd, bitmap,
                                               static_cast<uint32_t>(list.size()), list.data(), flag);
    if (code == 0) {
      ctx->isInProcoess_v2 = 1;
    } else {
      ++dwFailedCount_;
    }
    return code;
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     uint32_t otherNum, const uint32_t* otherList,
                                                     const Password& pwd, int32_t flag, const Receiver& receiver,
                                                     int32_t* tag) {
  if (const int32_t refused = checkPasswordArguments(account, flag, pwd)) return refused;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    int32_t chosen = 0;
    const int32_t code = sdk_->loginWithPasswd(SorvSdk::trim(account), appid, pwd, bitmap, otherNum, otherList, flag,
                                               &chosen);
    if (code != 0) {
      ++dwFailedCount_;
      return code;
    }
    if (tag) *tag = chosen;
    if (auto ctx = context(chosen)) {
      ctx->isInProcoess_v2 = 1;
      ctx->setFromQueue(from);
      ctx->setLoginUserAccount(SorvSdk::trim(account));
      ctx->dwLoginAppid = appid;
      ctx->dwLoginBitmap = bitmap;
      ctx->setOtherAppids(otherNum, otherList);
      chooseReceiver(*ctx, receiver);
    }
    return code;
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t byAppid,
                                                       uint32_t forAppid, uint32_t bitmap, uint32_t otherNum,
                                                       const uint32_t* otherList, const Receiver& receiver) {
  if (auto ctx = context(0); ctx && ctx->isInProcoess_v2 == 1) {
    SORV_LOG(1, "login in process, refused");
    return kSorvCodeBusy;
  }
  if (account.empty()) {
    SORV_LOG(1, "no account, refused");
    return kSorvCodeNoAccount;
  }
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    auto ctx = context(0);
    ctx->setFromQueue(from);
    ctx->setLoginUserAccount(SorvSdk::trim(account));
    ctx->dwLoginAppid = forAppid;
    ctx->dwLoginBitmap = bitmap;
    ctx->setOtherAppids(otherNum, otherList);
    chooseReceiver(*ctx, receiver);
    const auto list = ctx->otherAppids();
    const int32_t code = sdk_->loginByExchangeSig(*ctx->loginUserAccount(), byAppid, forAppid, bitmap,
                                                  static_cast<uint32_t>(list.size()), list.data());
    if (code == 0) {
      ctx->isInProcoess_v2 = 1;
    } else {
      ++dwFailedCount_;
    }
    return code;
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t byAppid,
                                                       uint32_t forAppid, uint32_t bitmap, uint32_t otherNum,
                                                       const uint32_t* otherList, const Receiver& receiver,
                                                       int32_t* tag) {
  if (account.empty()) {
    SORV_LOG(1, "no account, refused");
    return kSorvCodeNoAccount;
  }
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    int32_t chosen = 0;
    const int32_t code =
        sdk_->loginByExchangeSig(SorvSdk::trim(account), byAppid, forAppid, bitmap, otherNum, otherList, &chosen);
    if (code != 0) {
      ++dwFailedCount_;
      return code;
    }
    if (tag) *tag = chosen;
    if (auto ctx = context(chosen)) {
      ctx->isInProcoess_v2 = 1;
      ctx->setFromQueue(from);
      ctx->setLoginUserAccount(SorvSdk::trim(account));
      ctx->dwLoginAppid = forAppid;
      ctx->dwLoginBitmap = bitmap;
      ctx->setOtherAppids(otherNum, otherList);
      chooseReceiver(*ctx, receiver);
    }
    return code;
  });
}

int32_t SorvSdk_v2::refreshPictureData_v2(const Receiver& receiver, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return kSorvCodeBusy;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    ctx->setFromQueue(from);
    chooseReceiver(*ctx, receiver);
    return sdk_->refreshPictureData(ctx->loginUserAccount().value_or(""), tag);
  });
}

int32_t SorvSdk_v2::checkPictureAndLogin_v2(const std::string& code, const Receiver& receiver, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return kSorvCodeBusy;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    ctx->setFromQueue(from);
    chooseReceiver(*ctx, receiver);
    return sdk_->checkPictureAndLogin(ctx->loginUserAccount().value_or(""), code, tag);
  });
}

bool SorvSdk_v2::resetLoginProcess_v2() { return resetLoginProcess_v2(0); }

bool SorvSdk_v2::resetLoginProcess_v2(int32_t tag) {
  return runOnQueue([&] { return sdk_->resetLoginProcess(tag) ? 1 : 0; }) == 1;
}

// ---------------------------------------------------------------------------------------------
// Delivery

void SorvSdk_v2::deliver(const std::shared_ptr<SorvelCustomDataForV2>& ctx, Delivery call) {
  auto queue = ctx->fromQueue();
  if (!queue) queue = queue_;
  queue->async([self = shared_from_this(), ctx, call = std::move(call)] {
    if (auto receiver = ctx->loginDelegate()) call(*receiver, *self);
  });
}

bool SorvSdk_v2::deliverFirst(const std::shared_ptr<SorvelCustomDataForV2>& ctx,
                              std::initializer_list<std::pair<M, Delivery>> forms) {
  auto receiver = ctx->loginDelegate();
  if (!receiver) return false;
  for (const auto& [method, call] : forms) {
    if (receiver->answers(method)) {
      deliver(ctx, call);
      return true;
    }
  }
  return false;
}

void SorvSdk_v2::loginSuccessSig(std::vector<std::shared_ptr<MemSig>> sigs, std::shared_ptr<SorvUserInfo> info,
                                 std::optional<SorvBytes>, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  SORV_LOG(4, "%s", ctx->description().c_str());
  // The bookkeeping first: a receiver may start the next login from its callback.
  dwFailedCount_ = 0;
  if (!sorvelPlatformInfo->writeExtensionShareSig()) SORV_LOG(1, "app-group copy write failed");
  ctx->isInProcoess_v2 = 0;
  auto receiver = ctx->loginDelegate();
  if (receiver && receiver->answers(M::loginSuccessSig_v2_tag)) {
    SORV_LOG(3, "loginSuccessSig_v2 return and call, tag:%ld", static_cast<long>(tag));
    deliver(ctx, [sigs, info, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) { r.loginSuccessSig_v2(s, sigs, info, tag); });
  } else if (receiver && receiver->answers(M::loginSuccessSig_v2)) {
    SORV_LOG(3, "loginSuccessSig_v2 return and call(Old)");
    deliver(ctx, [sigs, info](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) { r.loginSuccessSig_v2(s, sigs, info); });
  } else {
    SORV_LOG(3, "loginSuccessSig_v2 return not call");
  }
}

void SorvSdk_v2::loginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  if (errInfo) errInfo->setSErrorUserAccount(ctx->loginUserAccount());
  ++dwFailedCount_;
  ctx->isInProcoess_v2 = 0;
  auto receiver = ctx->loginDelegate();
  if (receiver && receiver->answers(M::loginFailed_v2_tag)) {
    SORV_LOG(1, "loginFailed_v2_1, rst=%d, code=%d, msg=%s, tag=%ld", result, errCode(errInfo),
             errText(errInfo).c_str(), static_cast<long>(tag));
    deliver(ctx, [result, errInfo, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
      r.loginFailed_v2(s, result, errInfo, tag);
    });
  } else if (receiver && receiver->answers(M::loginFailed_v2)) {
    SORV_LOG(1, "loginFailed_v2_2, rst=%d, code=%d, msg=%s", result, errCode(errInfo), errText(errInfo).c_str());
    deliver(ctx, [result, errInfo](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) { r.loginFailed_v2(s, result, errInfo); });
  }
}

void SorvSdk_v2::showPicture(SorvBytes picture, SorvWordingDict wording, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  deliverFirst(ctx, {
      {M::showPicture_v2_tag, [picture, wording, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
         r.showPicture_v2(s, picture, wording, tag);
       }},
      {M::showPicture_v2_wording,
       [picture, wording](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) { r.showPicture_v2(s, picture, wording); }},
      {M::showPicture_v2, [picture](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) { r.showPicture_v2(s, picture); }},
  });
}

void SorvSdk_v2::showWebVerify(std::string url, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  if (!deliverFirst(ctx, {{M::showWebVerify_tag, [url, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                             r.showWebVerify(s, url, tag);
                           }}}))
    SORV_LOG(3, "need showWebVerify.");
}

void SorvSdk_v2::inputSmsCode(std::shared_ptr<SorvMbPhoneInfo> phone, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  if (deliverFirst(ctx, {{M::inputSmsCode_v2_tag, [phone, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                            r.inputSmsCode_v2(s, phone, tag);
                          }}}))
    SORV_LOG(3, "inputSmsCode_v2, tag:%ld.", static_cast<long>(tag));
  else
    SORV_LOG(3, "need inputSmsCode_v2.");
}

void SorvSdk_v2::inputSmsCodeError(std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  if (deliverFirst(ctx, {{M::inputSmsCodeError_v2_tag, [errInfo, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                            r.inputSmsCodeError_v2(s, errInfo, tag);
                          }}}))
    SORV_LOG(3, "inputSmsCodeError_v2, tag:%ld.", static_cast<long>(tag));
  else
    SORV_LOG(3, "need inputSmsCodeError_v2.");
}

void SorvSdk_v2::inputSmsCodeBySmsVerifyLogin(uint16_t msgCount, uint16_t timeout, std::string msg, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  if (deliverFirst(ctx, {{M::inputSmsCodeBySmsVerifyLogin_V2_tag,
                          [msgCount, timeout, msg, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                            r.inputSmsCodeBySmsVerifyLogin_V2(s, msgCount, timeout, msg, tag);
                          }}}))
    SORV_LOG(3, "inputSmsCode_v2, tag:%ld.", static_cast<long>(tag));
  else
    SORV_LOG(3, "need inputSmsCodeBySmsVerifyLogin_v2.");
}

void SorvSdk_v2::inputSmsCodeErrorBySmsVerifyLogin(std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  if (deliverFirst(ctx, {{M::inputSmsCodeErrorBySmsVerifyLogin_V2_tag,
                          [errInfo, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                            r.inputSmsCodeErrorBySmsVerifyLogin_V2(s, errInfo, tag);
                          }}}))
    SORV_LOG(3, "inputSmsCodeError_v2, tag:%ld.", static_cast<long>(tag));
  else
    SORV_LOG(3, "need inputSmsCodeErrorBySmsVerifyLogin_v2.");
}

void SorvSdk_v2::SmsCodeSuccessBySmsVerifyLogin(int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  if (deliverFirst(ctx, {{M::SmsCodeSuccessBySmsVerifyLogin_V2_tag, [tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                            r.SmsCodeSuccessBySmsVerifyLogin_V2(s, tag);
                          }}}))
    SORV_LOG(3, "SmsCodeSuccessBySmsVerifyLogin_V2, tag:%ld.", static_cast<long>(tag));
  else
    SORV_LOG(3, "need SmsCodeSuccessBySmsVerifyLogin_V2.");
}

void SorvSdk_v2::SmsVerifyLoginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  ++dwFailedCount_;
  ctx->isInProcoess_v2 = 0;
  auto receiver = ctx->loginDelegate();
  if (receiver && receiver->answers(M::SmsVerifyLoginFailed_v2_tag)) {
    SORV_LOG(1, "SmsVerifyLoginFailed_v2, rst=%d, code=%d, msg=%s, tag=%ld", result, errCode(errInfo),
             errText(errInfo).c_str(), static_cast<long>(tag));
    deliver(ctx, [result, errInfo, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
      r.SmsVerifyLoginFailed_v2(s, result, errInfo, tag);
    });
  } else if (receiver && receiver->answers(M::SmsVerifyLoginFailed_v2)) {
    SORV_LOG(1, "SmsVerifyLoginFailed_v2, rst=%d, code=%d, msg=%s", result, errCode(errInfo),
             errText(errInfo).c_str());
    deliver(ctx, [result, errInfo](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
      r.SmsVerifyLoginFailed_v2(s, result, errInfo);
    });
  }
}

void SorvSdk_v2::quickLoginSuccess(uint64_t, uint32_t, SorvBytes, int32_t tag) {
  // The answer to the requesting app is made by the quick login between apps; here the login ends.
  if (auto ctx = context(tag)) ctx->isInProcoess_v2 = 0;
}

void SorvSdk_v2::quickLoginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  if (errInfo)
    SORV_LOG(1, "quickLoginFailed result=%d, errCode=%u, info=%s, tag=%lu", result, errCode(errInfo),
             errText(errInfo).c_str(), static_cast<unsigned long>(tag));
  ctx->isInProcoess_v2 = 0;
  if (deliverFirst(ctx, {{M::quickLoginFailed_v2_tag, [result, errInfo, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                            r.quickLoginFailed_v2(s, result, errInfo, tag);
                          }}}))
    SORV_LOG(1, "quickLoginFailed_v2, rst=%d, code=%d, msg=%s", result, errCode(errInfo), errText(errInfo).c_str());
  else
    SORV_LOG(1, "need quickLoginFailed_v2.");
}

}  // namespace sorvel
