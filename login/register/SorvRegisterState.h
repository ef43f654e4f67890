#pragma once
// The registration state both registration flows share, one per process, and their road to the
// server.
//
// The state is touched only under its one lock, which is never held across a call of the carrier
// or of a delegate: a request starts on the caller's thread while the outcome of the transfer before
// it may be handled on the carrier's queue, and a 180 is resent from inside that outcome.
//
// The flow object made last owns the state: it made the carrier, whose outcomes only it hears. An
// older object that goes away leaves the state alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvel {

class RegisterCmd;
class SorvSdk_v2;
class SorvTranSdk;

// What the flows need of the transfer carrier.
class RegisterTransfer {
 public:
  using Bytes = std::vector<uint8_t>;
  virtual ~RegisterTransfer() = default;
  // Sends a package without an account in the key-agreement form (app id 0, role 95): the carrier's
  // result (0 sent; 6, 17, 18, 1 refused). One outcome follows a 0, on the carrier's queue.
  virtual int32_t send(const Bytes& package) = 0;
  // Drops the connection and whatever it would still report.
  virtual void reset() = 0;
};

// The outcomes of a transfer, with the carrier they came from.
class RegisterTransferSink {
 public:
  using Bytes = std::vector<uint8_t>;
  virtual ~RegisterTransferSink() = default;
  virtual void transferSucceeded(RegisterTransfer& from, const Bytes& data) = 0;
  virtual void transferFailed(RegisterTransfer& from, int32_t result, const std::optional<std::string>& msg) = 0;
};

// Makes a flow's carrier over a login interface object; the sink is held weakly.
using RegisterTransferMaker =
    std::function<std::shared_ptr<RegisterTransfer>(std::weak_ptr<SorvSdk_v2>, std::weak_ptr<RegisterTransferSink>)>;

// The login library's transfer carrier as the flows' road.
std::shared_ptr<RegisterTransfer> makeSorvRegisterTransfer(std::weak_ptr<SorvSdk_v2> sdk,
                                                           std::weak_ptr<RegisterTransferSink> sink);

struct SorvRegisterState {
  // Registration states.
  static constexpr int32_t kIdle = 0;
  static constexpr int32_t kPhoneSent = 1;
  static constexpr int32_t kNeedPicture = 2;
  static constexpr int32_t kUpSms = 3;
  static constexpr int32_t kResendSent = 4;
  static constexpr int32_t kCodeSent = 5;
  static constexpr int32_t kCheckSent = 7;

  int32_t iRegState = kIdle;
  std::shared_ptr<RegisterCmd> regNowCmd;
  std::string regAccount;
  int32_t regType = 0;
  std::optional<std::string> checkPhoneNo;
  std::optional<std::string> userCode;
  std::shared_ptr<RegisterTransfer> regTransportSdk;
  uint32_t dwRegAppid = 0;
  uint8_t cRegCountry = 0;
  uint8_t cRegLang = 0;
  uint8_t cRegPicType = 0;
  std::optional<std::string> regAppUrl;
  std::optional<std::string> userNick;
  uint32_t dwAutoOpenDevLockFlag = 0;

  // The flow object the carrier reports to.
  const void* owner = nullptr;
  // A command is out (or being sent): every other step is refused until its outcome.
  bool awaitingReply = false;
  // Counts sends, so a refused send puts back only what it changed itself.
  uint64_t sendGeneration = 0;

  // The values of one registration, as after initialisation and reset.
  void clearProgress();
};

class SorvRegisterShared {
 public:
  // Runs `f(state)` under the one lock. `f` calls no carrier and no delegate.
  template <class F>
  static decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex());
    return std::forward<F>(f)(state());
  }
  // A copy of the state, for tests and logs.
  static SorvRegisterState snapshot();

  static RegisterTransferMaker transferMaker();
  // None: the login library's carrier again.
  static void setTransferMakerForTesting(RegisterTransferMaker maker);
  static void resetForTesting();

 private:
  static std::mutex& mutex();
  static SorvRegisterState& state();
};

}  // namespace sorvel
