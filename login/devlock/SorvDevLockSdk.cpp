/*
 * Runs the device-lock operations one at a time over a single state shared by the whole process. A
 * request claims the state and builds its package under the lock, then sends it through a carrier
 * with the lock released. The carrier later calls back with a reply or a failure, which frees the
 * state, is turned into an outcome and is queued for the delegate on the main queue. The SMS steps
 * need a query signature, so a status query has to come before them. A newer flow object takes the
 * state over, and the older one is refused from then on.
 */
#include "login/devlock/SorvDevLockSdk.h"

#include <charconv>
#include <mutex>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvLoginObject.h"
#include "platform/dispatch/Dispatch.h"

namespace sorvel {

namespace {

// The flow's process-wide state; every field under `mutex`.
struct FlowState {
  std::mutex mutex;
  // Set and cleared together with devLockCmd and devLockTransportSdk, so a caller that finds
  // itself here may dereference the command while it holds the lock.
  const SorvDevLockSdk* owner = nullptr;
  std::unique_ptr<DevLockCmd> devLockCmd;
  std::shared_ptr<SorvTranSdk> devLockTransportSdk;
  // Held weakly: a delegate that ends before its outcome is delivered simply hears nothing.
  std::weak_ptr<SorvDevLockDelegate> devLockDelegate;
  DevLockRequest iDevStatus = DevLockRequest::None;
  // Moves on with every start, outcome and reset, so a refusal reported late cannot free a
  // request that came after it.
  uint64_t generation = 0;
};

FlowState& flow() {
  // Never destroyed: an owner may outlive static destruction in a program that ends without
  // letting it go, and its destructor still takes the lock.
  static FlowState* state = new FlowState;
  return *state;
}

// Names a request for the log lines; None and values outside the enumeration both give "none".
const char* requestName(DevLockRequest kind) {
  switch (kind) {
    case DevLockRequest::QueryStatus: return "status query";
    case DevLockRequest::GetSms: return "SMS request";
    case DevLockRequest::CheckSms: return "SMS check";
    case DevLockRequest::Close: return "close";
    case DevLockRequest::None: break;
  }
  return "none";
}

}  // namespace

std::shared_ptr<SorvDevLockSdk> SorvDevLockSdk::initWithDevLockSdk(LoginObject sdk, uint32_t appId, uint32_t subAppId,
                                                                   uint32_t smsAppId,
                                                                   std::weak_ptr<SorvDevLockDelegate> delegate) {
  InitSorvelPlatformInfo();
  auto self = std::make_shared<SorvDevLockSdk>(Private{});
  self->sdk_ = sdk;
  // weak_from_this yields a usable pointer here because make_shared already owns the object;
  // inside the constructor it would still be empty.
  auto carrier = SorvTranSdk::initWithSorvelSdk(sdk, self->weak_from_this());
  auto cmd = std::make_unique<DevLockCmd>(sdk, appId, subAppId, smsAppId);
  // The earlier object's carrier and command are moved out to these locals, declared outside the
  // locked block, so that they are reset and destroyed after the lock is released.
  std::shared_ptr<SorvTranSdk> previous;
  std::unique_ptr<DevLockCmd> previousCmd;
  {
    FlowState& s = flow();
    std::lock_guard lock(s.mutex);
    if (s.owner) SORV_LOG(2, "devlock: a new flow object takes the flow over");
    previous = std::move(s.devLockTransportSdk);
    previousCmd = std::move(s.devLockCmd);
    s.owner = self.get();
    s.devLockCmd = std::move(cmd);
    s.devLockTransportSdk = std::move(carrier);
    s.devLockDelegate = std::move(delegate);
    s.iDevStatus = DevLockRequest::None;
    ++s.generation;
  }
  if (previous) (void)previous->resetTranProcess();  // always true
  return self;
}

std::shared_ptr<SorvDevLockSdk> SorvDevLockSdk::initWithDevLockSdk(LoginObject sdk, uint32_t appId, uint32_t smsAppId,
                                                                   std::weak_ptr<SorvDevLockDelegate> delegate) {
  return initWithDevLockSdk(std::move(sdk), appId, 1, smsAppId, std::move(delegate));
}

SorvDevLockSdk::~SorvDevLockSdk() {
  std::shared_ptr<SorvTranSdk> carrier;
  std::unique_ptr<DevLockCmd> cmd;
  {
    FlowState& s = flow();
    std::lock_guard lock(s.mutex);
    // An object that was superseded must leave alone the state that now belongs to its successor.
    if (s.owner != this) return;
    s.owner = nullptr;
    carrier = std::move(s.devLockTransportSdk);
    cmd = std::move(s.devLockCmd);
    s.devLockDelegate.reset();
    s.iDevStatus = DevLockRequest::None;
    ++s.generation;
  }
  if (carrier) (void)carrier->resetTranProcess();  // always true
}

int32_t SorvDevLockSdk::iDevStatus() {
  FlowState& s = flow();
  std::lock_guard lock(s.mutex);
  return static_cast<int32_t>(s.iDevStatus);
}

// A snapshot: another object may take the flow over right after the lock is released, so the
// requests check ownership again themselves.
bool SorvDevLockSdk::ownsFlow() const {
  FlowState& s = flow();
  std::lock_guard lock(s.mutex);
  return s.owner == this;
}

void SorvDevLockSdk::resetDevLockProcess() {
  std::shared_ptr<SorvTranSdk> carrier;
  {
    FlowState& s = flow();
    std::lock_guard lock(s.mutex);
    if (s.owner != this) return;
    s.iDevStatus = DevLockRequest::None;
    ++s.generation;
    s.devLockCmd->resetProtocol();
    // Copied, not moved, since this object stays the owner and sends its next request through the
    // same carrier.
    carrier = s.devLockTransportSdk;
  }
  (void)carrier->resetTranProcess();  // always true
}

int32_t SorvDevLockSdk::setMsgType(uint16_t queryStatus, uint16_t getMsg, uint16_t checkSms) {
  FlowState& s = flow();
  std::lock_guard lock(s.mutex);
  if (s.owner != this || s.iDevStatus != DevLockRequest::None) return kBusy;
  s.devLockCmd->wMsgType_QueryStatus = queryStatus;
  s.devLockCmd->wMsgType_GetSms = getMsg;
  s.devLockCmd->wMsgType_CheckSms = checkSms;
  return 0;
}

int32_t SorvDevLockSdk::queryDevLockStatus(const std::string& account) {
  return request(DevLockRequest::QueryStatus, account, std::nullopt, std::nullopt);
}

int32_t SorvDevLockSdk::closeDevLock(const std::string& account) {
  return request(DevLockRequest::Close, account, std::nullopt, std::nullopt);
}

int32_t SorvDevLockSdk::askDevLockSms(const std::string& account) {
  return request(DevLockRequest::GetSms, account, std::nullopt, std::nullopt);
}

int32_t SorvDevLockSdk::checkDevLockSms(const std::string& account, const std::string& code) {
  return request(DevLockRequest::CheckSms, account, code, std::nullopt);
}

int32_t SorvDevLockSdk::checkDevLockSmsSig(const std::string& account, const Bytes& sppKey) {
  return request(DevLockRequest::CheckSms, account, std::nullopt, sppKey);
}

// Copies the key under the lock and then goes the way of an SMS check, with the key in place of a
// code. The lock must be released first because sendRequest takes the same non-recursive mutex; it
// also repeats the ownership check, which covers a takeover in between. As an SMS step it needs a
// held query signature too.
int32_t SorvDevLockSdk::openDevLockDirectly(const std::string& account) {
  std::optional<Bytes> key;
  {
    FlowState& s = flow();
    std::lock_guard lock(s.mutex);
    if (s.owner != this) return kBusy;
    key = s.devLockCmd->getSppKey();
  }
  if (!key) {
    SORV_LOG(1, "devlock: no key held to open the lock with");
    return kBusy;
  }
  return checkDevLockSmsSig(account, *key);
}

int32_t SorvDevLockSdk::request(DevLockRequest kind, const std::string& account, const std::optional<std::string>& code,
                                const std::optional<Bytes>& sppKey) {
  // The request reads the main login object's name and ticket stores: on its run queue, whichever
  // login object the flow was given.
  return SorvRunOnLoginQueue(
      sdk_, [&] { return sendRequest(kind, account, code, sppKey); }, kBusy, "devlock request");
}

// The caller must hold the flow's lock and own the flow; taking the lock here would deadlock.
// Parsing stops at the first character that is not a digit, so "12ab" gives 12, and a number too
// large for 64 bits leaves 0. The command keeps the low 32 bits.
void SorvDevLockSdk::setProtoCommValue(const std::string& account) {
  DevLockCmd& cmd = *flow().devLockCmd;
  const std::string number = cmd.getUinAccount(account);
  uint64_t uin = 0;
  // A text that does not start with a digit gives 0.
  std::from_chars(number.data(), number.data() + number.size(), uin);
  cmd.dwUin = static_cast<uint32_t>(uin);
}

int32_t SorvDevLockSdk::sendRequest(DevLockRequest kind, const std::string& account,
                                    const std::optional<std::string>& code, const std::optional<Bytes>& sppKey) {
  FlowState& s = flow();
  std::shared_ptr<SorvTranSdk> carrier;
  Bytes pkg;
  uint32_t appId = 0;
  uint64_t generation = 0;
  {
    std::lock_guard lock(s.mutex);
    if (s.owner != this || s.iDevStatus != DevLockRequest::None) return kBusy;
    DevLockCmd& cmd = *s.devLockCmd;
    const bool smsStep = kind == DevLockRequest::GetSms || kind == DevLockRequest::CheckSms;
    // Tested before anything is changed, so a refused SMS step leaves the state and the generation
    // as they were.
    if (smsStep && !cmd.getQuerySig()) {
      SORV_LOG(1, "devlock %s without a query signature", requestName(kind));
      return kBusy;
    }
    // Drops what earlier replies left behind, so the SMS steps that follow work with the records
    // of this query's own reply.
    if (kind == DevLockRequest::QueryStatus) cmd.resetProtocol();
    // Claimed before the lock is released: a second request now gets 6, and a reply that arrives
    // before the send call has returned still finds its request.
    s.iDevStatus = kind;
    generation = ++s.generation;
    setProtoCommValue(account);
    pkg.reserve(512);
    int rc = 0;
    switch (kind) {
      case DevLockRequest::QueryStatus: rc = cmd.encodeQueryDevLockStatus(account, pkg); break;
      case DevLockRequest::Close: rc = cmd.closeDevLockSec(account, pkg); break;
      case DevLockRequest::GetSms: rc = cmd.encodeAskDevLockSms(account, pkg); break;
      case DevLockRequest::CheckSms: rc = cmd.encodeCheckDevLockSms(account, pkg, code, sppKey); break;
      case DevLockRequest::None: rc = -1; break;
    }
    // The lock has been held since the claim, so nothing can have come in between and the state is
    // freed without comparing generations.
    if (rc != 0) {
      SORV_LOG(1, "devlock %s package not built: %d", requestName(kind), rc);
      s.iDevStatus = DevLockRequest::None;
      return kNotBuilt;
    }
    // The shared pointer keeps the carrier alive through the send even if another object takes
    // over meanwhile; the app id is copied because the command may be gone by then.
    carrier = s.devLockTransportSdk;
    appId = cmd.dwAppId;
  }
  // The status query starts from a fresh connection, as a reset would.
  if (kind == DevLockRequest::QueryStatus) (void)carrier->resetTranProcess();  // always true
  const int32_t sent = carrier->sendToSorvelTran(account, appId, kRole, pkg);
  if (sent != 0) {
    std::lock_guard lock(s.mutex);
    // Frees the state only if it is still this request's. Say the request started as generation 5,
    // a reset made it 6 and a new request of the same kind made it 7: the kind matches but 5 does
    // not, so the new request stays out.
    if (s.generation == generation && s.iDevStatus == kind) s.iDevStatus = DevLockRequest::None;
    SORV_LOG(1, "devlock %s not sent: %d", requestName(kind), sent);
  } else {
    SORV_LOG(3, "devlock %s sent: %zu bytes", requestName(kind), pkg.size());
  }
  return sent;
}

// Claims the request that is out and reads the reply according to its kind. The state goes idle in
// the same locked step, so a second outcome for that request is dropped, and the delegate may
// start its next request from within its callback.
void SorvDevLockSdk::tranSuccessWithData(const Bytes& data) {
  // The destructor takes the flow's lock: this object must not end while it is held here.
  auto self = shared_from_this();
  DevLockOutcome outcome;
  std::weak_ptr<SorvDevLockDelegate> delegate;
  {
    FlowState& s = flow();
    std::lock_guard lock(s.mutex);
    if (s.owner != this || s.iDevStatus == DevLockRequest::None) {
      SORV_LOG(2, "devlock reply of %zu bytes with no request out: dropped", data.size());
      return;
    }
    const DevLockRequest request = s.iDevStatus;
    s.iDevStatus = DevLockRequest::None;
    ++s.generation;
    // An empty reply reads as an undecodable head: the caller hears of it and the flow is idle.
    outcome = readDevLockReply(*s.devLockCmd, request, data);
    // Taken under the lock together with the outcome, so a takeover after this point cannot send
    // the outcome to the new owner's delegate.
    delegate = s.devLockDelegate;
  }
  finish(std::move(delegate), std::move(outcome));
}

void SorvDevLockSdk::tranFailed(int32_t result, const std::optional<std::string>& msg) {
  auto self = shared_from_this();  // as above
  DevLockOutcome outcome;
  std::weak_ptr<SorvDevLockDelegate> delegate;
  {
    FlowState& s = flow();
    std::lock_guard lock(s.mutex);
    if (s.owner != this || s.iDevStatus == DevLockRequest::None) {
      SORV_LOG(2, "devlock transfer failure %d with no request out: dropped", result);
      return;
    }
    const DevLockRequest request = s.iDevStatus;
    s.iDevStatus = DevLockRequest::None;
    ++s.generation;
    SORV_LOG(1, "devlock %s failed in the carrier: %d", requestName(request), result);
    // There is no reply to read here, so the outcome is made from the request's kind and the
    // carrier's result and message.
    outcome = devLockCarrierFailure(*s.devLockCmd, request, result, msg);
    delegate = s.devLockDelegate;
  }
  finish(std::move(delegate), std::move(outcome));
}

// Static, with the delegate and the outcome captured by value, so delivery does not depend on the
// flow object still being alive. Callers have released the flow's lock by now.
void SorvDevLockSdk::finish(std::weak_ptr<SorvDevLockDelegate> delegate, DevLockOutcome outcome) {
  platform::MainQueue::queue()->async([delegate, outcome = std::move(outcome)] {
    if (auto d = delegate.lock()) deliverDevLockOutcome(*d, outcome);
  });
}

}  // namespace sorvel
