#pragma once
// What the two registration flows share: making the shared state theirs, the settings, the reset,
// sending one step and taking its one outcome.
//
// A step runs on the caller's thread: under the state's lock it checks its guard, builds and
// encodes its command and marks the state, then sends without the lock. A step refused by the
// carrier puts back what it changed and returns the carrier's code; the state is never left in a
// step nothing will end. While a command is out every other step gets 6.
//
// Outcomes arrive on the carrier's queue; the flow updates the state under the lock and hands what
// its delegate is to hear to the main queue. The delegate is held weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/register/RegisterCmd.h"
#include "login/register/SorvRegisterState.h"

namespace sorvel {

class RegisterCmd_0x1;

class SorvRegisterFlow : public RegisterTransferSink, public std::enable_shared_from_this<SorvRegisterFlow> {
 public:
  // Step results besides the carrier's own.
  static constexpr int32_t kCodeWrongState = 6;
  static constexpr int32_t kCodeNotBuilt = 17;
  static constexpr int32_t kCodeBadEmail = 18;
  // Failure results the delegate hears.
  static constexpr int32_t kFailedNetwork = 1;
  static constexpr int32_t kFailedReply = 16;
  static constexpr int32_t kFailedUnreadable = 17;
  static constexpr int32_t kTranEcdhRefused = 180;
  static constexpr int32_t kTranNoServer = 18;

  ~SorvRegisterFlow() override;
  SorvRegisterFlow(const SorvRegisterFlow&) = delete;
  SorvRegisterFlow& operator=(const SorvRegisterFlow&) = delete;

  // `setCountry:andLanguage:`: the country and language bytes (low 8 bits).
  void setCountry(int country, int language);
  // `setPicType:`: the picture type sent with the phone number.
  void setPicType(int type);
  // Back to idle: drops the command, the account and the codes, and the carrier's connection.
  void resetRegProcess();
  // The checked account, else the first phone number submitted.
  std::optional<std::string> phoneNoForReg() const;

  // RegisterTransferSink.
  void transferSucceeded(RegisterTransfer& from, const Bytes& data) override;
  void transferFailed(RegisterTransfer& from, int32_t result, const std::optional<std::string>& msg) override;

 protected:
  // What the delegate is to hear, run in order on the main queue.
  using Reports = std::vector<std::function<void()>>;
  // A step's command and what sending it changes.
  struct Step {
    std::shared_ptr<RegisterCmd> cmd;
    int32_t state = SorvRegisterState::kIdle;
    // Further changes, made with the state's (the arguments saved for a resend, the codes).
    std::function<void(SorvRegisterState&)> commit;
  };
  // Checks the guard and builds the step; 0, or the code that refuses it. Runs under the lock.
  using Prepare = std::function<int32_t(SorvRegisterState&, Step&)>;
  // A resend chosen by an outcome, sent once the lock is let go.
  using Resend = std::function<int32_t()>;

  explicit SorvRegisterFlow(uint16_t version, std::weak_ptr<SorvSdk_v2> sdk);
  // Makes the shared state this object's, with a new carrier; `more` sets a flow's own values.
  void start(int country, int language, uint32_t appid, const std::function<void(SorvRegisterState&)>& more);

  // Sends one step. `resend`: the step resends from inside an outcome, which keeps the state
  // reserved for it; a refused resend leaves the flow idle.
  int32_t sendStep(const Prepare& prepare, bool resend = false);

  // A decoded reply to the current command.
  virtual void handleReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) = 0;
  // A failed transfer (the state is idle already); a resend to make, or none.
  virtual Resend handleFailure(SorvRegisterState& s, int32_t result, const std::optional<std::string>& msg,
                               Reports& reports) = 0;
  // `regFailed:withMsg:` for this flow's delegate.
  virtual std::function<void()> failedReport(int32_t result, std::optional<std::string> msg) const = 0;

  // Adds `f(delegate)` to the reports, run only if the delegate is still there then.
  template <class D, class F>
  static void report(Reports& reports, const std::weak_ptr<D>& delegate, F f) {
    reports.push_back([d = delegate, f = std::move(f)] {
      if (auto p = d.lock()) f(*p);
    });
  }
  // The fields of a phone submission both flows fill alike.
  static void fillPhone(RegisterCmd_0x1& cmd, const SorvRegisterState& s, const std::string& phone,
                        const std::string& appVer);

  // Guard helpers; each logs its refusal.
  static bool inState(const SorvRegisterState& s, int32_t state);
  static bool hasToken(const SorvRegisterState& s);
  static const RegisterCmd::Bytes& currentToken(const SorvRegisterState& s);
  // Stores the new account's key material under its account text.
  static void storeKsid(const std::vector<uint8_t>& freeSig, const std::string& account);

  uint16_t version() const { return version_; }
  std::weak_ptr<SorvSdk_v2> sdk() const { return sdk_; }

 private:
  // The guard, the command and its package, under the lock; 0 or the refusal.
  int32_t buildStep(SorvRegisterState& s, const Prepare& prepare, bool resend, Step& step,
                    RegisterCmd::Bytes& package) const;
  static void deliver(Reports reports);

  const uint16_t version_;
  const std::weak_ptr<SorvSdk_v2> sdk_;
};

}  // namespace sorvel
