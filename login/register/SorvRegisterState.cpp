/*
 * Keeps the shared registration state with its lock, and makes the carrier the flows send through.
 * A flow gets a maker here, the login library's unless a test has set another. Packages go down
 * through the carrier it makes, and outcomes come back to the sink if that still lives. The state
 * and its mutex are created on first use and reached through `with`.
 */
#include "login/register/SorvRegisterState.h"

#include "login/register/RegisterCmd.h"
#include "login/sdk/SorvTranSdk.h"
#include "platform/sync/Locked.h"

namespace sorvel {

namespace {
constexpr uint32_t kRegisterAppid = 0;
constexpr uint32_t kRegisterRole = 95;

platform::Locked<RegisterTransferMaker>& makerSetting() {
  static platform::Locked<RegisterTransferMaker> maker;
  return maker;
}
}  // namespace

// The carrier's delegate: passes the outcomes on with itself as their source.
class SorvRegisterTransfer : public RegisterTransfer,
                             public SorvTranCallbackProtocol,
                             public std::enable_shared_from_this<SorvRegisterTransfer> {
 public:
  using RegisterTransfer::Bytes;

  explicit SorvRegisterTransfer(std::weak_ptr<RegisterTransferSink> sink) : sink_(std::move(sink)) {}
  // Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the
  // object. It must run before send or reset, which use tran_ unchecked.
  void start(std::weak_ptr<SorvSdk_v2> sdk) {
    tran_ = SorvTranSdk::initWithSorvelSdk(std::move(sdk), weak_from_this());
  }

  int32_t send(const Bytes& package) override {
    return tran_->sendToSorvelTranECDH(kRegisterAppid, kRegisterRole, package);
  }
  void reset() override { tran_->resetTranProcess(); }

  void tranSuccessWithData(const Bytes& data) override {
    if (auto sink = sink_.lock()) sink->transferSucceeded(*this, data);
  }
  void tranFailed(int32_t result, const std::optional<std::string>& msg) override {
    if (auto sink = sink_.lock()) sink->transferFailed(*this, result, msg);
  }

 private:
  std::weak_ptr<RegisterTransferSink> sink_;
  std::shared_ptr<SorvTranSdk> tran_;
};

std::shared_ptr<RegisterTransfer> makeSorvRegisterTransfer(std::weak_ptr<SorvSdk_v2> sdk,
                                                           std::weak_ptr<RegisterTransferSink> sink) {
  auto transfer = std::make_shared<SorvRegisterTransfer>(std::move(sink));
  transfer->start(std::move(sdk));
  return transfer;
}

// Leaves the carrier, its owner and the app's settings in place. sendGeneration goes up instead of
// back to 0, so a send begun earlier can tell that the state has moved on.
void SorvRegisterState::clearProgress() {
  iRegState = kIdle;
  regNowCmd.reset();
  regAccount.clear();
  regType = 0;
  checkPhoneNo.reset();
  userCode.reset();
  awaitingReply = false;
  ++sendGeneration;
}

// Never destroyed: a flow object an app keeps until exit still finds them when it goes.
std::mutex& SorvRegisterShared::mutex() {
  static auto* m = new std::mutex;
  return *m;
}

SorvRegisterState& SorvRegisterShared::state() {
  static auto* s = new SorvRegisterState;
  return *s;
}

// The copy shares the command and carrier with the live state, since both are held by shared
// pointers.
SorvRegisterState SorvRegisterShared::snapshot() {
  return with([](const SorvRegisterState& s) { return s; });
}

RegisterTransferMaker SorvRegisterShared::transferMaker() {
  auto maker = makerSetting().get();
  return maker ? maker : RegisterTransferMaker(makeSorvRegisterTransfer);
}

void SorvRegisterShared::setTransferMakerForTesting(RegisterTransferMaker maker) {
  makerSetting().set(std::move(maker));
}

void SorvRegisterShared::resetForTesting() {
  std::shared_ptr<RegisterTransfer> old;
  with([&](SorvRegisterState& s) {
    old = std::move(s.regTransportSdk);
    s = SorvRegisterState{};
  });
  // Called after the lock is released, as no carrier may be called under it.
  if (old) old->reset();
}

}  // namespace sorvel
