#include "login/sdk/SorvSdk_v2.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/FileProcessLogReport.h"
#include "login/sdk/SorvProtocolTransportInstall.h"
#include "login/sdk/SorvQuickLogin.h"
#include "login/sdk/SorvShareKey.h"
#include "platform/fs/StoreWrites.h"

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
  // The library's stores keep their writes from its start, and from each request, until it
  // settles: then what one sign-in stored reaches the disk in one commit, after its callback.
  std::optional<platform::StoreWrites::Hold> storeHold;
};
Shared& shared() {
  static Shared s;
  return s;
}

void holdStores() {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  if (!s.storeHold || !s.storeHold->active()) s.storeHold.emplace();
}

// Ends the hold, committing what it kept (outside the lock: the commit waits on the disk).
void releaseStores() {
  std::optional<platform::StoreWrites::Hold> hold;
  {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    hold.swap(s.storeHold);
  }
}

// On the run queue: settled once no login is under way (sent, or waiting for the person).
void settleStores(SorvSdk& sdk) {
  if (!sdk.userLoginProcessManager().anyConversationOpen()) releaseStores();
}

// After a callback: settles at the end of the run queue's current turn, so every write of the
// reply that called back (the ticket file comes after the callback) is in the one commit.
void settleStoresSoon() {
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    queue = s.queue;
  }
  if (!queue) return;
  queue->async([] {
    std::shared_ptr<SorvSdk> sdk;
    {
      auto& s = shared();
      std::lock_guard lock(s.mutex);
      sdk = s.sdk;
    }
    if (sdk) settleStores(*sdk);
  });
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
  holdStores();  // the start's own writes (device ids, file key) wait for the first commit
  InitSorvelPlatformInfo();
  {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    if (!s.sdk) {
      s.relay = std::make_shared<CallbackRelay>();
      installProcessLogReport();
      SorvSdk::installAccountList();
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
  releaseStores();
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
  releaseStores();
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

void SorvSdk_v2::holdingStores(const std::function<void()>& body) const {
  holdStores();
  const uint64_t writes = platform::StoreWrites::writeSerial();
  body();
  // What a request stored lasts once it has answered, unless a login it started is under way.
  if (platform::StoreWrites::writeSerial() != writes) settleStores(*sdk_);
}

int32_t SorvSdk_v2::runOnQueue(const std::function<int32_t()>& body) const {
  int32_t code = kSorvCodeBusy;
  const auto result = queue_->sync([&] { holdingStores([&] { code = body(); }); });
  if (result != platform::SyncResult::Ok) {
    SORV_LOG(1, "request not run: %s", std::string(platform::describe(result)).c_str());
    return kSorvCodeBusy;
  }
  return code;
}

void SorvSdk_v2::markStarted(int32_t tag, const std::shared_ptr<platform::DispatchQueue>& from,
                             const std::string& account, uint32_t appid, uint32_t bitmap, uint32_t otherNum,
                             const uint32_t* otherList, const Receiver& receiver) {
  auto ctx = context(tag);
  if (!ctx) return;
  ctx->isInProcoess_v2 = 1;
  ctx->setFromQueue(from);
  ctx->setLoginUserAccount(SorvSdk::trim(account));
  ctx->dwLoginAppid = appid;
  ctx->dwLoginBitmap = bitmap;
  ctx->setOtherAppids(otherNum, otherList);
  chooseReceiver(*ctx, receiver);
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
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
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
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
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
    markStarted(chosen, from, account, appid, bitmap, otherNum, otherList, receiver);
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
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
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
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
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
    markStarted(chosen, from, account, forAppid, bitmap, otherNum, otherList, receiver);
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
// More request forms

int32_t SorvSdk_v2::checkOtherAppids(uint32_t otherNum) {
  if (otherNum <= SorvelCustomDataForV2::kMaxOtherAppids) return 0;
  SORV_LOG(1, "%u further app ids, at most %zu, refused", otherNum, SorvelCustomDataForV2::kMaxOtherAppids);
  return kSorvCodeBadArgument;
}

bool SorvSdk_v2::onRunQueue(const std::function<void()>& body) const {
  const auto result = queue_->sync([&] { holdingStores(body); });
  if (result != platform::SyncResult::Ok) {
    SORV_LOG(1, "request not run: %s", std::string(platform::describe(result)).c_str());
    return false;
  }
  return true;
}

int32_t SorvSdk_v2::startTagless(const std::string& account, uint32_t appid, uint32_t bitmap, uint32_t otherNum,
                                 const uint32_t* otherList, const Receiver& receiver,
                                 const std::function<int32_t(SorvelCustomDataForV2&)>& start) {
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    auto ctx = context(0);
    ctx->setFromQueue(from);
    ctx->setLoginUserAccount(SorvSdk::trim(account));
    ctx->dwLoginAppid = appid;
    ctx->dwLoginBitmap = bitmap;
    ctx->setOtherAppids(otherNum, otherList);
    chooseReceiver(*ctx, receiver);
    const int32_t code = start(*ctx);
    if (code == 0) {
      ctx->isInProcoess_v2 = 1;
    } else {
      ++dwFailedCount_;
    }
    return code;
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     const Password& pwd, int32_t flag, const Receiver& receiver) {
  return getUserSigAndBasicInfoByLogin_v2(account, appid, bitmap, 0, nullptr, pwd, flag, receiver);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     const Password& pwd, int32_t flag, const Receiver& receiver,
                                                     int32_t* tag) {
  return getUserSigAndBasicInfoByLogin_v2(account, appid, bitmap, 0, nullptr, pwd, flag, receiver, tag);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       uint32_t otherNum, const uint32_t* otherList,
                                                       const Receiver& receiver) {
  return getUserSigAndBasicInfoByExchage_v2(account, 0, appid, bitmap, otherNum, otherList, receiver);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       const Receiver& receiver) {
  return getUserSigAndBasicInfoByExchage_v2(account, 0, appid, bitmap, 0, nullptr, receiver);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       const Receiver& receiver, int32_t* tag) {
  return getUserSigAndBasicInfoByExchage_v2(account, 0, appid, bitmap, 0, nullptr, receiver, tag);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByPxr_v2(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2,
                                                   const std::string& account, uint32_t appid, uint32_t bitmap,
                                                   uint32_t otherNum, const uint32_t* otherList,
                                                   const Receiver& receiver) {
  if (auto ctx = context(0); ctx && ctx->isInProcoess_v2 == 1) return kSorvCodeBusy;
  if (account.empty()) {
    SORV_LOG(1, "Input error, userAccount=nil!");
    return kSorvCodeNoAccount;
  }
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
  return startTagless(account, appid, bitmap, otherNum, otherList, receiver, [&](SorvelCustomDataForV2& ctx) {
    const auto list = ctx.otherAppids();
    return sdk_->loginByExchangeSig(tgt, d2, *ctx.loginUserAccount(), appid, bitmap,
                                    static_cast<uint32_t>(list.size()), list.data());
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByPxr_v2(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2,
                                                   const std::string& account, uint32_t appid, uint32_t bitmap,
                                                   uint32_t otherNum, const uint32_t* otherList,
                                                   const Receiver& receiver, int32_t* tag) {
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    int32_t chosen = 0;
    const int32_t code =
        sdk_->loginByExchangeSig(tgt, d2, SorvSdk::trim(account), appid, bitmap, otherNum, otherList, &chosen);
    if (code != 0) {
      ++dwFailedCount_;
      return code;
    }
    if (tag) *tag = chosen;
    markStarted(chosen, from, account, appid, bitmap, otherNum, otherList, receiver);
    return code;
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByJump_v2(const Bytes& jumpBuff, const std::string& account,
                                                    uint32_t appid, uint32_t bitmap, uint32_t otherNum,
                                                    const uint32_t* otherList, const Receiver& receiver) {
  if (auto ctx = context(0); ctx && ctx->isInProcoess_v2 == 1) return kSorvCodeBusy;
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
  return startTagless(account, appid, bitmap, otherNum, otherList, receiver, [&](SorvelCustomDataForV2& ctx) {
    const auto list = ctx.otherAppids();
    return sdk_->loginByExchangeSig(jumpBuff, *ctx.loginUserAccount(), appid, bitmap,
                                    static_cast<uint32_t>(list.size()), list.data());
  });
}

namespace {
// The stored SMS-verify digest, when the SMS-verify state is complete.
std::optional<SorvSdk_v2::Bytes> smsVerifyDigest(const std::string& account) {
  const auto md5 = sorvelPlatformInfo->mVerifyLoginPassWordMd5();
  const uint8_t flag = sorvelPlatformInfo->cSmsVerifyLoginFlag();
  if (flag == 1 && md5 && !md5->empty()) return md5;
  SORV_LOG(1, "Phone err %s vs %s, flag %u lenth %u", account.c_str(),
           sorvelPlatformInfo->SmsVerifyLoginPhone().value_or("(null)").c_str(), flag,
           static_cast<unsigned>(md5 ? md5->size() : 0));
  return std::nullopt;
}
}  // namespace

int32_t SorvSdk_v2::getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid,
                                                                 uint32_t bitmap, uint32_t otherNum,
                                                                 const uint32_t* otherList,
                                                                 const Receiver& receiver) {
  const auto md5 = smsVerifyDigest(account);
  if (!md5) return kSorvCodeBusy;
  onRunQueue([&] { sorvelPlatformInfo->clearNameToUin(SorvSdk::trim(account)); });
  SORV_LOG(2, "login usercount %s ddwMUin %llu.", account.c_str(),
           static_cast<unsigned long long>(sorvelPlatformInfo->ddwSmsVerifyLoginMUin()));
  return getUserSigAndBasicInfoByLogin_v2(account, appid, bitmap, otherNum, otherList, *md5, kSorvFlagSmsVerify,
                                          receiver);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid,
                                                                 uint32_t bitmap, uint32_t otherNum,
                                                                 const uint32_t* otherList, const Receiver& receiver,
                                                                 int32_t* tag) {
  const auto md5 = smsVerifyDigest(account);
  if (!md5) return kSorvCodeBusy;
  // The digest is password-equivalent: its length only.
  SORV_LOG(2, "login usercount %s ddwMUin %llu   Md5: %s", account.c_str(),
           static_cast<unsigned long long>(sorvelPlatformInfo->ddwSmsVerifyLoginMUin()), SorvRedacted(*md5).c_str());
  return getUserSigAndBasicInfoByLogin_v2(account, appid, bitmap, otherNum, otherList, *md5, kSorvFlagSmsVerify,
                                          receiver, tag);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid,
                                                                 uint32_t bitmap, const Receiver& receiver) {
  return getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(account, appid, bitmap, 0, nullptr, receiver);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid,
                                                                 uint32_t bitmap, const Receiver& receiver,
                                                                 int32_t* tag) {
  return getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(account, appid, bitmap, 0, nullptr, receiver, tag);
}

namespace {
void logOpenBitmap(uint32_t byAppid, uint32_t bitmap) {
  if (bitmap != SorvSdk_v2::kGetOpenKey && bitmap != SorvSdk_v2::kGetToken)
    SORV_LOG(1, "tagopen dwBitmap: 0x%x != SORV_GET_OPENKEY && != SORV_GET_TOKEN", bitmap);
  SORV_LOG(2, "tagopen byAppid: 0x%x dwBitmap: 0x%x", byAppid, bitmap);
}
}  // namespace

int32_t SorvSdk_v2::getOpenSig_v2(const std::string& account, uint32_t byAppid, uint32_t openAppid, uint32_t bitmap,
                                  const Receiver& receiver) {
  logOpenBitmap(byAppid, bitmap);
  onRunQueue([&] { sdk_->setLoginSubAppid(openAppid); });
  return getUserSigAndBasicInfoByExchage_v2(account, byAppid, kOpenPlatformForAppid, bitmap, 0, nullptr, receiver);
}

int32_t SorvSdk_v2::getOpenSig_v2(const std::string& account, uint32_t byAppid, uint32_t openAppid, uint32_t bitmap,
                                  const Receiver& receiver, int32_t* tag) {
  logOpenBitmap(byAppid, bitmap);
  onRunQueue([&] { sdk_->setLoginSubAppid(openAppid); });
  return getUserSigAndBasicInfoByExchage_v2(account, byAppid, kOpenPlatformForAppid, bitmap, 0, nullptr, receiver,
                                            tag);
}

int32_t SorvSdk_v2::checkSmsVerifyLoginAccount_v2(const std::string& phone, uint32_t appid,
                                                  const Receiver& receiver) {
  if (auto ctx = context(0); ctx && ctx->isInProcoess_v2 == 1) return kSorvCodeBusy;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    auto ctx = context(0);
    ctx->setFromQueue(from);
    ctx->setLoginUserAccount(SorvSdk::trim(phone));
    ctx->dwLoginAppid = appid;
    chooseReceiver(*ctx, receiver);
    const int32_t code = sdk_->checkSmsVerifyLoginAccount(phone, appid);
    if (code == 0) {
      ctx->isInProcoess_v2 = 1;
    } else {
      ++dwFailedCount_;
    }
    return code;
  });
}

int32_t SorvSdk_v2::checkSmsVerifyLoginAccount_v2(const std::string& phone, uint32_t appid,
                                                  const Receiver& receiver, int32_t* tag) {
  if (!tag) return kSorvCodeBadArgument;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    const int32_t code = sdk_->checkSmsVerifyLoginAccount(phone, appid, tag);
    if (auto ctx = context(*tag)) {
      // In flight only when sent: a refused step must not leave the slot busy.
      if (code == 0) ctx->isInProcoess_v2 = 1;
      ctx->setFromQueue(from);
      ctx->setLoginUserAccount(phone);
      chooseReceiver(*ctx, receiver);
    }
    return code;
  });
}

int32_t SorvSdk_v2::followUp(int32_t tag, const Receiver& receiver,
                             const std::function<int32_t(const std::string& account)>& step) {
  auto ctx = context(tag);
  if (!ctx) return kSorvCodeBusy;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    ctx->setFromQueue(from);
    chooseReceiver(*ctx, receiver);
    return step(ctx->loginUserAccount().value_or(""));
  });
}

int32_t SorvSdk_v2::refreshSmsCode_v2(uint32_t smsAppid, const Receiver& receiver, int32_t tag) {
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->refreshSmsCode(a, smsAppid, tag); });
}

int32_t SorvSdk_v2::checkSmsCodeAndLogin_v2(const std::string& code, const Receiver& receiver, int32_t tag) {
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->checkSmsCodeAndLogin(a, code, tag); });
}

int32_t SorvSdk_v2::checkWebVerifyAndLogin_v2(const Bytes& sig, const Receiver& receiver, int32_t tag) {
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->checkWebVerifyAndLogin(a, sig, tag); });
}

int32_t SorvSdk_v2::refreshSmsVerifyLoginCode_v2(const Receiver& receiver, int32_t tag) {
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->refreshSmsVerifyLoginCode(a, tag); });
}

int32_t SorvSdk_v2::checkSmsVerifyLoginCode_v2(const std::string& code, const Receiver& receiver, int32_t tag) {
  return followUp(tag, receiver,
                  [&](const std::string& a) { return sdk_->checkSmsVerifyLoginCode(a, code, tag); });
}

int32_t SorvSdk_v2::loginWithPasswd_v2(const std::string& account, const Password& pwd, int32_t flag,
                                       const Receiver& receiver) {
  // The account test too: the main object's first act is to remember the account.
  if (const int32_t refused = checkPasswordArguments(account, flag, pwd)) return refused;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    auto ctx = context(0);
    ctx->setFromQueue(from);
    ctx->setLoginUserAccount(SorvSdk::trim(account));
    chooseReceiver(*ctx, receiver);
    const auto list = ctx->otherAppids();
    return sdk_->loginWithPasswd(*ctx->loginUserAccount(), ctx->dwLoginAppid, pwd, ctx->dwLoginBitmap,
                                 static_cast<uint32_t>(list.size()), list.data(), flag);
  });
}

bool SorvSdk_v2::isNeedLoginWithPasswd_v2(const std::string& account, uint32_t appid) {
  if (account.empty()) return true;
  const std::string trimmed = SorvSdk::trim(account);
  bool needed = true;
  onRunQueue([&] {
    const auto number = sdk_->numberTextOf(trimmed);
    auto store = number ? sdk_->storeOf(*number) : nullptr;
    if (sdk_->isNameAccount(trimmed) && number) SORV_LOG(3, "Find name account in Mem for %s", trimmed.c_str());
    if (!store) {
      SORV_LOG(3, "CAN NOT Sig in Mem for Appid %u %s", appid, trimmed.c_str());
    } else if (!store->sigByAppid(appid, "TGT")) {
      SORV_LOG(3, "CAN NOT Sig in Mem for Appid %u %s", appid, trimmed.c_str());
    } else if (store->hasExpireBySigType(0x10A, appid)) {
      SORV_LOG(3, "Sig in Mem for Appid %u is INVAILED", appid);
    } else {
      SORV_LOG(3, "Find Sig in Mem for Appid %u", appid);
      needed = false;
    }
    if (!needed || !number) return;
    // No store for a known number: nothing to decode with, a password is needed.
    if (!store) return;
    const uint32_t uin = store->userUin();
    const auto blob = sorvelPlatformInfo->pwdSigUser(uin);
    if (!blob || blob->empty()) return;
    MemSig decoded;
    const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
    if (store->decodeUserPwdSigData(*blob, appid, std::span<const uint8_t>(key), decoded) < 0) {
      SORV_LOG(1, "decode ERROR");
      return;
    }
    if (auto noPic = sorvelPlatformInfo->noPicSigUser(uin); noPic && !noPic->empty()) needed = false;
  });
  return needed;
}

bool SorvSdk_v2::checkLocalSigValid_v2(const std::string& account, uint32_t sigAppid, uint32_t sigType) {
  const std::string trimmed = SorvSdk::trim(account);
  bool valid = false;
  onRunQueue([&] {
    const auto number = sdk_->numberTextOf(trimmed);
    auto store = number ? sdk_->storeOf(*number) : nullptr;
    const auto name = SorvSdk::sigTypeToName(sigType);
    if (!store || !name || !store->sigByAppid(sigAppid, *name)) {
      SORV_LOG(3, "CAN NOT Find Sig %s in Mem for Appid %u %s", name.value_or("?").c_str(), sigAppid,
               trimmed.c_str());
      return;
    }
    if (store->hasExpireBySigType(SorvSdk::sigTypeToTlvT(sigType), sigAppid)) {
      SORV_LOG(3, "Sig %s in Mem for Appid %u is INVAILED", name->c_str(), sigAppid);
      return;
    }
    SORV_LOG(3, "Find Sig in Mem for Appid %u", sigAppid);
    valid = true;
  });
  return valid;
}

std::optional<SorvSdk_v2::Bytes> SorvSdk_v2::getJumpLoginBuff_v2(const std::string& account, uint32_t appid) {
  std::optional<Bytes> out;
  onRunQueue([&] { out = sdk_->userSigBuff(SorvSdk::trim(account), appid); });
  return out;
}

bool SorvSdk_v2::clearUserLoginData_v2(const std::string& account) {
  bool done = false;
  onRunQueue([&] {
    const std::string trimmed = SorvSdk::trim(account);
    sdk_->clearRememberPwdSig(trimmed);
    done = sdk_->clearUserLoginData(trimmed);
  });
  return done;
}

bool SorvSdk_v2::switchUser_v2(const std::string& account) {
  bool done = false;
  onRunQueue([&] { done = sdk_->clearUserLoginData(SorvSdk::trim(account)); });
  return done;
}

bool SorvSdk_v2::IsUserSetPasswd(const std::string& account) {
  uint32_t flag = 1;
  onRunQueue([&] { flag = sorvelPlatformInfo->getNoPwdFlagForUser(account); });
  SORV_LOG(4, "Account=%s, Flag=%u", account.c_str(), flag);
  return flag != 0;
}

void SorvSdk_v2::SetUserHasPasswd(const std::string& account) {
  SORV_LOG(4, "SetUserHasPasswd Account=%s, Flag=1", account.c_str());
  SetUserPasswdTest(account, 1);
}

void SorvSdk_v2::SetUserPasswdTest(const std::string& account, uint32_t flag) {
  onRunQueue([&] {
    if (!sorvelPlatformInfo->setNoPwdFlagToConfig(flag, account)) SORV_LOG(1, "no-password flag not stored");
  });
}

void SorvSdk_v2::setCanWebVerify(uint8_t can) {
  onRunQueue([&] { sorvelPlatformInfo->setCCanWebVerify(can); });
}

// ---------------------------------------------------------------------------------------------
// Queries and settings

bool SorvSdk_v2::hasPasswordSig_v2(const std::string& account) {
  bool has = false;
  onRunQueue([&] { has = sdk_->hasRememberPwdSig(SorvSdk::trim(account)); });
  return has;
}

void SorvSdk_v2::clearPasswordSig_v2(const std::string& account) {
  onRunQueue([&] { sdk_->clearRememberPwdSig(SorvSdk::trim(account)); });
}

std::optional<std::string> SorvSdk_v2::lastLoginUser() {
  std::optional<std::string> last;
  onRunQueue([&] { last = sorvelPlatformInfo->lastLoginUserAccount(); });
  return last;
}

std::vector<std::shared_ptr<MemSig>> SorvSdk_v2::getMemUserSig_v2(const std::string& account, uint32_t appid,
                                                                  uint32_t bitmap) {
  return getMemUserSig_v2(account, appid, bitmap, 0, nullptr);
}

std::vector<std::shared_ptr<MemSig>> SorvSdk_v2::getMemUserSig_v2(const std::string& account, uint32_t appid,
                                                                  uint32_t bitmap, uint32_t otherNum,
                                                                  const uint32_t* otherList) {
  std::vector<std::shared_ptr<MemSig>> out;
  out.reserve(5);
  onRunQueue([&] {
    if (sdk_->userSigArray(out, SorvSdk::trim(account), appid, bitmap, otherNum, otherList, -1))
      SORV_LOG(3, "has sig in mem, and return directly");
  });
  return out;
}

std::vector<std::shared_ptr<MemSig>> SorvSdk_v2::getMemOpenSig_v2(const std::string& account, uint32_t num,
                                                                  const uint32_t* list) {
  std::vector<std::shared_ptr<MemSig>> out;
  out.reserve(5);
  onRunQueue([&] {
    if (sdk_->userOpenSigArray(out, SorvSdk::trim(account), num, list))
      SORV_LOG(3, "has sig in mem, and return directly");
  });
  return out;
}

std::vector<std::shared_ptr<MemSig>> SorvSdk_v2::getMemSKeySig_v2(const std::string& account,
                                                                  const std::vector<std::string>& domains) {
  std::vector<std::shared_ptr<MemSig>> out;
  out.reserve(5);
  onRunQueue([&] {
    if (sdk_->userSKeySigArray(out, SorvSdk::trim(account), domains))
      SORV_LOG(3, "has sig in mem, and return directly");
  });
  return out;
}

std::shared_ptr<SorvUserInfo> SorvSdk_v2::getBasicUserInfo_v2(const std::string& account) {
  std::shared_ptr<SorvUserInfo> info;
  onRunQueue([&] { info = sdk_->getBasicUserInfo(account); });
  return info;
}

bool SorvSdk_v2::isNameAccount(const std::string& account) {
  bool name = false;
  onRunQueue([&] { name = sdk_->isNameAccount(account); });
  return name;
}

uint8_t SorvSdk_v2::serverReplyErrorCode() {
  uint8_t code = 0;
  onRunQueue([&] { code = sdk_->serverReplyErrorCode(); });
  return code;
}

int32_t SorvSdk_v2::serverReplyErrorActionType() {
  int32_t type = 0;
  onRunQueue([&] { type = sdk_->serverReplyErrorActionType(); });
  return type;
}

uint32_t SorvSdk_v2::serverTime() {
  uint32_t t = 0;
  onRunQueue([&] { t = sdk_->serverTime(); });
  return t;
}

std::vector<std::string> SorvSdk_v2::loginUserHistory() {
  std::vector<std::string> list;
  onRunQueue([&] { list = sorvelPlatformInfo->loginUserList(); });
  return list;
}

std::optional<SorvSdk_v2::Bytes> SorvSdk_v2::ksid() {
  std::optional<Bytes> k;
  onRunQueue([&] { k = sorvelPlatformInfo->ksidFromKeyChain(); });
  return k;
}

void SorvSdk_v2::setFaceImgType(uint16_t type) {
  onRunQueue([&] { sdk_->setFaceImgType(type); });
}
void SorvSdk_v2::setSorvelTimeout(uint16_t seconds) {
  onRunQueue([&] { sdk_->setSorvelTimeout(seconds); });
}
void SorvSdk_v2::setLogLevel(int32_t level) {
  onRunQueue([&] { sdk_->setLogLevel(level); });
}
void SorvSdk_v2::setRemortServer(const std::optional<std::string>& host, uint16_t port) {
  onRunQueue([&] { sdk_->setRemortServer(host, port); });
}
void SorvSdk_v2::setLanguage(int32_t language) {
  onRunQueue([&] { sdk_->setLanguage(language); });
}
bool SorvSdk_v2::addSKeyDomain(const std::string& domain) {
  bool added = false;
  onRunQueue([&] { added = sdk_->addSKeyDomain(domain); });
  return added;
}
void SorvSdk_v2::clearSKeyDomainList() {
  onRunQueue([&] { sdk_->clearSKeyDomainList(); });
}

void SorvSdk_v2::setExtensionShareGroupId(const std::string& groupId) {
  // On the run queue: the copy archives the live ticket dictionary.
  onRunQueue([&] {
    sorvelPlatformInfo->setExtensionShareGroupsId(groupId);
    if (!sorvelPlatformInfo->sigDictionary().empty() && !sorvelPlatformInfo->writeExtensionShareSig())
      SORV_LOG(1, "app-group copy write failed");
  });
}

// ---------------------------------------------------------------------------------------------
// Delivery

void SorvSdk_v2::deliver(const std::shared_ptr<SorvelCustomDataForV2>& ctx, Delivery call) {
  auto queue = ctx->fromQueue();
  if (!queue) queue = queue_;
  // What the reply stored goes to the disk once its turn on the run queue is over: posted ahead of
  // the callback, so whoever hears the callback and then syncs with the run queue finds it done
  // (behind the callback when that runs on the run queue itself, which must not wait on the disk).
  const bool onRunQueue = queue == queue_;
  if (!onRunQueue) settleStoresSoon();
  queue->async([self = shared_from_this(), ctx, call = std::move(call)] {
    if (auto receiver = ctx->loginDelegate()) call(*receiver, *self);
  });
  if (onRunQueue) settleStoresSoon();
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

void SorvSdk_v2::quickLoginSuccess(uint64_t uin, uint32_t appid, SorvBytes data, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  const auto dict = ctx->quickLoginDict();
  auto value = [&](const char* key) {
    auto it = dict.find(key);
    return it == dict.end() ? std::string() : it->second;
  };
  const std::string quicktype = value("quicktype");
  const uint32_t type = quicktype == "1" ? 1 : quicktype == "2" ? 2 : 0;
  const auto blob = SorvQuickLogin::answerBlob(uin, appid, data, sorvelPlatformInfo->guid());
  const auto sealed = type != 0 ? SorvQuickLogin::seal(blob, type, value("key")) : std::nullopt;
  ctx->isInProcoess_v2 = 0;
  if (!sealed) {
    // Never a success with nothing in it: the requester could not use it and the provider would
    // believe it had answered.
    SORV_LOG(1, "quick login answer not sealed (quicktype %s)", quicktype.c_str());
    deliverFirst(ctx, {{M::quickLoginFailed_v2_tag, [tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                          r.quickLoginFailed_v2(s, 17, nullptr, tag);
                        }}});
    return;
  }
  deliverQuickLoginEnd(ctx, SorvQuickLogin::successUrl(value("scheme"), type, *sealed), tag);
}

void SorvSdk_v2::deliverQuickLoginEnd(const std::shared_ptr<SorvelCustomDataForV2>& ctx, std::string url,
                                      int32_t tag) {
  auto receiver = ctx->loginDelegate();
  if (!receiver || !receiver->answers(M::quickLoginEnd_v2_tag)) return;
  auto self = shared_from_this();
  platform::MainQueue::queue()->async([self, ctx, url = std::move(url), tag] {
    if (auto r = ctx->loginDelegate()) r->quickLoginEnd_v2(*self, url, tag);
  });
}

int32_t SorvSdk_v2::providerStart(const Receiver& receiver, int32_t* tag,
                                  const std::function<int32_t(const Receiver&, int32_t*)>& start) {
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    int32_t chosen = -1;
    const Receiver chosenReceiver = receiver ? receiver : defaultDeleaget();
    const int32_t code = start(chosenReceiver, &chosen);
    if (chosen < 0) return code;  // no process was taken
    if (tag) *tag = chosen;
    if (auto ctx = context(chosen)) {
      ctx->isInProcoess_v2 = code == 0 ? 1 : 0;
      ctx->setFromQueue(from);
      chooseReceiver(*ctx, receiver);
    }
    return code;
  });
}

int32_t SorvSdk_v2::quickLoginStart_v2(const std::string& url, const std::string& account,
                                       const std::optional<std::string>& sourceApplication,
                                       const Receiver& receiver, int32_t* tag) {
  return providerStart(receiver, tag, [&](const Receiver& r, int32_t* chosen) {
    return sdk_->quickLoginStart(url, account, sourceApplication, r, chosen);
  });
}

int32_t SorvSdk_v2::quickLoginActiveStart_v2(const std::string& account, uint32_t selfAppid, uint32_t selfSubAppid,
                                             uint32_t dstAppid, uint32_t dstSubAppid,
                                             const std::string& dstSourceApplication, const std::string& dstScheme,
                                             const Receiver& receiver, int32_t* tag) {
  return providerStart(receiver, tag, [&](const Receiver& r, int32_t* chosen) {
    return sdk_->quickLoginActiveStart(account, selfAppid, selfSubAppid, dstAppid, dstSubAppid, dstSourceApplication,
                                       dstScheme, r, chosen);
  });
}

int32_t SorvSdk_v2::quickLoginCancelled_v2(const std::string& url, const Receiver& receiver, int32_t* tag) {
  return runOnQueue([&] {
    int32_t chosen = -1;
    const Receiver chosenReceiver = receiver ? receiver : defaultDeleaget();
    const int32_t code = sdk_->quickLoginCancelled(url, chosenReceiver, &chosen);
    if (chosen < 0) return code;
    if (tag) *tag = chosen;
    auto ctx = context(chosen);
    if (!ctx) return code;
    const auto dict = ctx->quickLoginDict();
    auto it = dict.find("scheme");
    deliverQuickLoginEnd(ctx, SorvQuickLogin::cancelUrl(it == dict.end() ? std::string() : it->second), chosen);
    ctx->isInProcoess_v2 = 0;
    // The process only carried the scheme: it goes back to the pool.
    if (auto process = sdk_->userLoginProcessManager().userLoginProcessByTag(chosen))
      sdk_->__resetLoginProcess__(*process);
    return code;
  });
}

bool SorvSdk_v2::canQuickLogin_v2(const std::string& scheme) {
  return runOnQueue([&] { return sdk_->canQuickLogin(scheme) ? 1 : 0; }) == 1;
}

std::optional<std::vector<std::shared_ptr<SorvUserInfo>>> SorvSdk_v2::readUserListFromPasteboard_v2() {
  std::optional<std::vector<std::shared_ptr<SorvUserInfo>>> list;
  if (queue_->sync([&] { list = sdk_->readUserListFromPasteboard(); }) != platform::SyncResult::Ok)
    SORV_LOG(1, "request not run");
  return list;
}

int32_t SorvSdk_v2::deleteUserFromPasteboard_v2(const std::string& account) {
  return runOnQueue([&] { return SorvSdk::deleteUserFromPasteboard(account); });
}

bool SorvSdk_v2::quickLogin_v2(uint32_t appid, uint32_t subAppid, const std::string& scheme, int32_t useApp) {
  return runOnQueue([&] { return sdk_->quickLogin(appid, subAppid, scheme, useApp) ? 1 : 0; }) == 1;
}

std::map<std::string, std::string> SorvSdk_v2::getQuickLoginAdUrl(const std::string& account,
                                                                  const std::string& bundleId) {
  return SorvQuickLogin::getQuickLoginAdUrl(account, bundleId);
}

int32_t SorvSdk_v2::getQuickLoginBuffInfo_Ruvav_v2(const std::string& base64, SorvUserInfo& info) {
  return SorvQuickLogin::getQuickLoginBuffInfo(base64, info);
}

int32_t SorvSdk_v2::quickLoginResult_v2(const std::string& url, int32_t* outAction, uint64_t* outUin) {
  return runOnQueue([&] { return sdk_->quickLoginResult(url, outAction, outUin); });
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
