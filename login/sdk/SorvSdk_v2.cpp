/*
 * Puts any number of interface objects in front of one shared engine, with one run queue and one
 * callback relay for them all. A request is checked on the caller's thread, then run synchronously
 * on the run queue, where the login's context receives the caller's queue, account and receiver.
 * Callbacks come back through the relay to an interface object that still lives. Store writes are
 * held from the start and from each request, and committed together once no login is open. Shared
 * state is copied out under its lock and used after the lock is dropped, because queued work takes
 * the same lock.
 */
#include "login/sdk/SorvSdk_v2.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/FileProcessLogReport.h"
#include "login/sdk/SorvSdk_v2Detail.h"
#include "login/sdk/SorvShareKey.h"
#include "platform/fs/HomeFiles.h"
#include "platform/fs/StoreWrites.h"

namespace sorvel {

using namespace sdk_v2_detail;

namespace {

// Passes the main object's callbacks to a live interface object: the first made, or, once that
// is gone, any other that lives.
class CallbackRelay : public SorvCallbackProtocol {
 public:
  // The relay holds weak pointers, so it does not keep interface objects alive. If the current
  // target is gone, dead entries are erased until a live one is found, which becomes the new
  // target. The returned pointer keeps that object alive during the callback, which runs after the
  // lock is released and may thus enter the relay again.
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
    // An object whose destructor is running can no longer be locked through its weak pointer, so
    // it is not counted even without the comparison; the comparison serves a caller that is still
    // alive.
    std::lock_guard lock(mutex_);
    for (const auto& w : live_)
      if (auto t = w.lock(); t && t.get() != leaving) return true;
    return false;
  }

  // Claims every method, as the receiver behind the relay can change at any time. With no live
  // interface object a callback is dropped silently.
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

// One set for the whole process. The mutex guards the pointers and the hold, not the work done
// through them, so take copies under it and let go before calling out.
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

}  // namespace

namespace sdk_v2_detail {

void holdStores() {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  // A hold still active is kept, so repeated requests extend one commit instead of starting
  // several. Only a missing or ended hold is replaced.
  if (!s.storeHold || !s.storeHold->active()) s.storeHold.emplace();
}

// Ends the hold, committing what it kept (outside the lock: the commit waits on the disk).
void releaseStores() {
  // Declared outside the locked block on purpose: the swap empties the shared slot under the lock,
  // and the hold ends when this variable is destroyed, after the lock is gone.
  std::optional<platform::StoreWrites::Hold> hold;
  {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    hold.swap(s.storeHold);
  }
}

// Waits for the work handed to the run queue so far (not from the run queue itself).
void finishRunQueue() {
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    queue = s.queue;
  }
  // An empty block, run synchronously, returns only when the work queued before it is done. From
  // the run queue itself this would wait for its own end, so it is skipped there. The shared lock
  // must be free by now, as a queued settling block takes it.
  if (queue && !queue->isCurrent()) queue->sync([] {});
}

// On the run queue: settled once no login is under way (sent, or waiting for the person).
void settleStores(SorvSdk& sdk) {
  if (!sdk.userLoginProcessManager().anyConversationOpen()) releaseStores();
}

// Once a callback was heard: settles on the run queue behind what is queued there, so every write
// of the reply that called back (the ticket file comes after the callback) is in the one commit.
void settleStoresSoon() {
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    queue = s.queue;
  }
  if (!queue) return;
  // The engine is looked up when the block runs, not when it is queued. If the shared set was
  // reset in between, the pointer is null and nothing is settled.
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

}  // namespace sdk_v2_detail

// Construction takes two steps because construct uses shared_from_this, which works only once a
// shared_ptr owns the object.
std::shared_ptr<SorvSdk_v2> SorvSdk_v2::initWithBasicInfo_v2(const std::string& version) {
  auto sdk = std::make_shared<SorvSdk_v2>(Private{});
  sdk->construct(version);
  return sdk;
}

std::shared_ptr<SorvSdk_v2> SorvSdk_v2::initWithBasicInfo_v2(const std::string& version,
                                                             std::shared_ptr<SorvLogDelegate> logDelegate) {
  // Set first, so that log lines from the construction already reach the delegate.
  setSorvelLogDelegate(std::move(logDelegate));
  return initWithBasicInfo_v2(version);
}

void SorvSdk_v2::construct(const std::string& version) {
  holdStores();  // the start's own writes (device ids, file key) wait for the first commit
  InitSorvelPlatformInfo();
  // The run queue writes the stores on its own time: a home about to go, and the app's end, wait
  // for what was handed to it (a reply's stores, the settling after a callback).
  static const bool finishedAtTheEnd = [] {
    // Registered from a static initializer, so it happens once per process however many interface
    // objects are made.
    platform::addHomeWriter(finishRunQueue);
    return true;
  }();
  (void)finishedAtTheEnd;
  {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    // Engine and relay are made as a pair, since the engine is given the relay at construction.
    // Later interface objects find both and only add themselves to the relay.
    if (!s.sdk) {
      s.relay = std::make_shared<CallbackRelay>();
      installProcessLogReport();
      SorvSdk::installAccountList();
      s.sdk = std::make_shared<SorvSdk>(version, 1, s.relay);
    }
    if (!s.queue) s.queue = platform::DispatchQueue::create(kRunQueueLabel);
    s.relay->add(shared_from_this());
    // The object keeps its own references, so its methods reach engine and queue without the
    // shared lock.
    sdk_ = s.sdk;
    queue_ = s.queue;
  }
  sdk_->setSdkDispatchQueue(queue_);
  dwFailedCount_ = 0;

  uint8_t shareKey[16];
  uint8_t pubKey[128];
  // In: the size of the buffer, 128. Out: the bytes really used, and only those are copied, so a
  // key of 65 bytes gives a vector of 65.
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
  // The pair is set before ECDH is switched on, so that it is not enabled without a key.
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
  // Also covers an object whose construct threw before the engine and queue were set.
  if (!sdk_ || !queue_ || (relay && relay->othersLive(this))) return;
  // The reset captures this copy and not `this`, because the async path below can run after the
  // object is gone.
  auto sdk = sdk_;
  auto reset = [sdk] { sdk->resetLoginProcess(); };
  // On the run queue the reset runs directly, as a synchronous call would wait for itself.
  // Elsewhere it waits for the reset, and only if the queue did not run it is it queued without
  // waiting.
  if (queue_->isCurrent()) {
    reset();
  } else if (queue_->sync(reset) != platform::SyncResult::Ok) {
    queue_->async(reset);
  }
  // Comes after the reset, so whatever a synchronous reset stored is still in this commit.
  releaseStores();
  FreeSorvelPlatformInfo();
}

void SorvSdk_v2::resetSharedForTesting() {
  auto& s = shared();
  std::shared_ptr<SorvSdk> sdk;
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    // The shared slots are emptied under the lock, but the engine is destroyed after it, on the
    // run queue.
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
  // The count starts at zero again, as at process start.
  g_dwLoginProcessCount = 0;
}

std::shared_ptr<SorvSdk> SorvSdk_v2::globalSorvelSdk() const { return sdk_; }
std::shared_ptr<platform::DispatchQueue> SorvSdk_v2::runQueue() const { return queue_; }

SorvSdk_v2::Bytes SorvSdk_v2::guid() const { return sorvelPlatformInfo->guid(); }

// Two upper-case hex digits for each byte, so 0x0A becomes "0A"; the third char of the buffer
// holds the terminator. The text is cut at 32 characters, which is 16 bytes; a shorter guid gives
// a shorter text.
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

// Sets the receiver twice: as the default for logins without one of their own, and on the context
// of tag 0. The lock covers only the default and is dropped before the second call.
void SorvSdk_v2::setLoginDelegate(const Receiver& receiver) {
  {
    std::lock_guard lock(mutex_);
    defaultDeleaget_ = receiver;
  }
  setLoginDelegate(receiver, 0);
}

void SorvSdk_v2::setLoginDelegate(const Receiver& receiver, int32_t tag) {
  // An unknown tag is ignored; the caller is not told.
  if (auto ctx = sdk_->customDataByTag(tag)) ctx->setLoginDelegate(receiver);
}

SorvSdk_v2::Receiver SorvSdk_v2::defaultDeleaget() const {
  std::lock_guard lock(mutex_);
  // Only a weak reference is kept, so whoever set the receiver must keep it alive. Once it is
  // gone, this returns null.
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
  // The serial shows whether the body wrote anything. If it did not, there is nothing to commit
  // for it and the hold stays open for a later settling.
  const uint64_t writes = platform::StoreWrites::writeSerial();
  body();
  // What a request stored lasts once it has answered, unless a login it started is under way.
  if (platform::StoreWrites::writeSerial() != writes) settleStores(*sdk_);
}

int32_t SorvSdk_v2::runOnQueue(const std::function<int32_t()>& body) const {
  // Capturing the local by reference works because the synchronous call returns only after the
  // block has run. If the queue refuses the block, the caller gets the busy code and the body had
  // no effect.
  int32_t code = kSorvCodeBusy;
  const auto result = queue_->sync([&] { holdingStores([&] { code = body(); }); });
  if (result != platform::SyncResult::Ok) {
    SORV_LOG(1, "request not run: %s", std::string(platform::describe(result)).c_str());
    return kSorvCodeBusy;
  }
  return code;
}

// Fills the context of a login that has just started; startTagged calls it once the tag is known.
void SorvSdk_v2::markStarted(int32_t tag, const std::shared_ptr<platform::DispatchQueue>& from, const StartArgs& args,
                             const Receiver& receiver) {
  auto ctx = context(tag);
  if (!ctx) return;
  ctx->isInProcoess_v2 = 1;
  ctx->setFromQueue(from);
  ctx->setLoginUserAccount(SorvSdk::trim(args.account));
  ctx->dwLoginAppid = args.appid;
  // A missing bitmap is stored as 0 here, while startTagless leaves the earlier value in place.
  ctx->dwLoginBitmap = args.bitmap.value_or(0);
  ctx->setOtherAppids(args.otherNum, args.otherList);
  chooseReceiver(*ctx, receiver);
}

// The order of choice is the receiver given with the call, then the one the context already has,
// then the default. A context that has one is thus not overwritten by the default.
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
  // The flag is changed in the caller's variable, before the class check, so 7 is treated as a
  // ticket and refuses text.
  if (flag == 7) flag = kSorvFlagPwdSig;
  // Flag 1 wants text, every other flag data; a missing password passes here.
  if (flag == kSorvFlagPasswdText ? std::holds_alternative<Bytes>(pwd) : std::holds_alternative<std::string>(pwd)) {
    SORV_LOG(1, "password class does not fit flag %d, refused", flag);
    return kSorvCodeBadArgument;
  }
  return 0;
}

bool SorvSdk_v2::resetLoginProcess_v2() { return resetLoginProcess_v2(0); }

bool SorvSdk_v2::resetLoginProcess_v2(int32_t tag) {
  // The bool travels through runOnQueue as 1 or 0. Only 1 counts as success, so a reset the queue
  // did not run reads as false.
  return runOnQueue([&] { return sdk_->resetLoginProcess(tag) ? 1 : 0; }) == 1;
}

int32_t SorvSdk_v2::checkOtherAppids(uint32_t otherNum) {
  // The limit itself is allowed; one more is refused before a list of that length is copied into a
  // context.
  if (otherNum <= SorvelCustomDataForV2::kMaxOtherAppids) return 0;
  SORV_LOG(1, "%u further app ids, at most %zu, refused", otherNum, SorvelCustomDataForV2::kMaxOtherAppids);
  return kSorvCodeBadArgument;
}

int32_t SorvSdk_v2::passwordChecks(const std::string& account, int32_t& flag, const Password& pwd, uint32_t otherNum) {
  // The first refusal wins: with both a bad password and too many app ids, the caller hears about
  // the password.
  if (const int32_t refused = checkPasswordArguments(account, flag, pwd)) return refused;
  return checkOtherAppids(otherNum);
}

int32_t SorvSdk_v2::exchangeChecks(const std::string& account, uint32_t otherNum, const char* refusal) {
  if (account.empty()) {
    SORV_LOG(1, "%s", refusal);
    return kSorvCodeNoAccount;
  }
  return checkOtherAppids(otherNum);
}

// The form of runOnQueue for work without a result code. True means that the body ran, not that
// what it did succeeded.
bool SorvSdk_v2::onRunQueue(const std::function<void()>& body) const {
  const auto result = queue_->sync([&] { holdingStores(body); });
  if (result != platform::SyncResult::Ok) {
    SORV_LOG(1, "request not run: %s", std::string(platform::describe(result)).c_str());
    return false;
  }
  return true;
}

// Starts the login of tag 0, of which only one can be under way. The busy test and the checks run
// on the caller's thread, so a refusal there neither waits for the run queue nor counts as a
// failed start.
int32_t SorvSdk_v2::startTagless(const StartArgs& args, const Receiver& receiver,
                                 const std::function<int32_t()>& checks,
                                 const std::function<int32_t(SorvelCustomDataForV2&)>& start) {
  if (auto ctx = context(0); ctx && ctx->isInProcoess_v2 == 1) {
    SORV_LOG(1, "login in process, refused");
    return kSorvCodeBusy;
  }
  if (checks)
    if (const int32_t refused = checks()) return refused;
  // Must be read before the hop: inside the block the current queue is the run queue, not the
  // caller's.
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    auto ctx = context(0);
    ctx->setFromQueue(from);
    ctx->setLoginUserAccount(SorvSdk::trim(args.account));
    ctx->dwLoginAppid = args.appid;
    // Without a bitmap, the bitmap and further app ids of the earlier login stay in the context.
    if (args.bitmap) {
      ctx->dwLoginBitmap = *args.bitmap;
      ctx->setOtherAppids(args.otherNum, args.otherList);
    }
    // Chosen before the start, so the context already has its receiver if the start itself leads
    // to a callback.
    chooseReceiver(*ctx, receiver);
    const int32_t code = start(*ctx);
    // Only an accepted start marks the context as in process. A failed one leaves the mark unset,
    // so the next attempt is not turned away as busy.
    if (code == 0) {
      ctx->isInProcoess_v2 = 1;
    } else {
      ++dwFailedCount_;
    }
    return code;
  });
}

// Here the context is filled after the start, the reverse of startTagless, because the tag that
// leads to it is known only once the start has chosen it.
int32_t SorvSdk_v2::startTagged(const StartArgs& args, const Receiver& receiver, int32_t* tag,
                                const std::function<int32_t()>& checks,
                                const std::function<int32_t(int32_t* chosen)>& start) {
  if (checks)
    if (const int32_t refused = checks()) return refused;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    int32_t chosen = 0;
    const int32_t code = start(&chosen);
    if (code != 0) {
      ++dwFailedCount_;
      return code;
    }
    // The caller's tag is written only on success and may be null. After a failure it keeps its
    // old value, as the start worked on the local one.
    if (tag) *tag = chosen;
    markStarted(chosen, from, args, receiver);
    return code;
  });
}

// Carries on a login that already has a context. The step receives the account stored there at the
// start, or an empty text if there is none, so callers need not pass it again. A failing step does
// not raise the failure count.
int32_t SorvSdk_v2::followUp(int32_t tag, const Receiver& receiver,
                             const std::function<int32_t(const std::string& account)>& step) {
  auto ctx = context(tag);
  if (!ctx) return kSorvCodeBusy;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    // Each step may come from another queue than the one before, so the context takes the caller's
    // queue anew each time.
    ctx->setFromQueue(from);
    chooseReceiver(*ctx, receiver);
    return step(ctx->loginUserAccount().value_or(""));
  });
}

}  // namespace sorvel
