#pragma once
// The transfer command's face towards its users (the side flows and the process report): finds the
// signed-in account's "ST" ticket for the app id, lets one transfer of this object run at a time,
// turns the carrier's results into request codes and hands exactly one outcome to the delegate.
// The object is idle again before the delegate hears of the outcome, so the delegate may send the
// next transfer from inside its callback (the side flows resend once on 180 that way).
//
// Users: the process report (with account, role 85), the QR-code flow (114), registration (95, app
// id 0, without account) and the device lock (505). Each keeps its own instance.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "login/protocol/SorvTransport.h"
#include "login/sdk/SorvLoginObject.h"

namespace sorvel {

class SorvSdk;
class SorvSdk_v2;
class SorvTranSdk;

class SorvTranCallbackProtocol {
 public:
  using Bytes = std::vector<uint8_t>;
  enum class Method { TranSuccessV2, TranFailedV2 };
  virtual ~SorvTranCallbackProtocol() = default;
  // Which of the preferred forms this delegate implements.
  virtual bool answers(Method) const { return false; }
  // The reply code was 0: the reply's data.
  virtual void tranSuccessWithData(const Bytes& data) = 0;
  // 1 network failure or time-out; 16 an unreadable reply ("rsp pkg error") or a refusal (no
  // message); 180 the server refuses the key agreement (no message).
  virtual void tranFailed(int32_t result, const std::optional<std::string>& msg) = 0;
  // Preferred when answered.
  virtual void tranSuccess_v2(SorvTranSdk&, const Bytes&) {}
  virtual void tranFailed_v2(SorvTranSdk&, int32_t, const std::optional<std::string>&) {}
};

class SorvTranSdk : public SorvTransportDelegate, public std::enable_shared_from_this<SorvTranSdk> {
 public:
  using Bytes = std::vector<uint8_t>;

  static constexpr uint16_t kClientVer = 8001;
  static constexpr uint32_t kPubNo = 0;
  static constexpr uint32_t kClientType = 1;
  static constexpr int32_t kTypeAccount = 1;
  static constexpr int32_t kTypeNoAccount = 0;

  static constexpr int32_t kOk = 0;
  static constexpr int32_t kNoTicket = 2;
  static constexpr int32_t kBusy = 6;
  static constexpr int32_t kBadData = 17;
  static constexpr int32_t kNoServer = 18;

  // The login object: the main one (not owned; it outlives the processes and their reports), or a
  // public interface object whose main object is taken at each send.
  using LoginObject = SorvLoginObject;

  // `initWithSorvelSdk:andDelegate:`; the delegate is held weakly. `serverList` as the carrier's.
  static std::shared_ptr<SorvTranSdk> initWithSorvelSdk(LoginObject sdk,
                                                        std::weak_ptr<SorvTranCallbackProtocol> delegate,
                                                        std::shared_ptr<RemortServerList> serverList = nullptr);
  ~SorvTranSdk() override;

  // 0 sets the busy flag and gives 0; 1 gives 1; 5 gives 18; any other 17.
  int32_t returnTranValue(uint8_t result);
  bool resetTranProcess();
  void setTranDelegate(std::weak_ptr<SorvTranCallbackProtocol> delegate);

  // With account (transfer type 1, the account's "ST" ticket).
  int32_t sendToSorvelTran(const std::string& account, uint32_t appid, uint32_t role, const std::optional<Bytes>& data,
                           uint8_t isEcdh);
  int32_t sendToSorvelTran(const std::string& account, uint32_t appid, uint32_t role,
                           const std::optional<Bytes>& data) {
    return sendToSorvelTran(account, appid, role, data, 0);
  }
  int32_t sendToSorvelTranECDH(const std::string& account, uint32_t appid, uint32_t role,
                               const std::optional<Bytes>& data) {
    return sendToSorvelTran(account, appid, role, data, 1);
  }
  // Without account (type 0, no ticket).
  int32_t sendToSorvelTran(uint32_t appid, uint32_t role, const std::optional<Bytes>& data, uint8_t isEcdh);
  int32_t sendToSorvelTran(uint32_t appid, uint32_t role, const std::optional<Bytes>& data) {
    return sendToSorvelTran(appid, role, data, 0);
  }
  int32_t sendToSorvelTranECDH(uint32_t appid, uint32_t role, const std::optional<Bytes>& data) {
    return sendToSorvelTran(appid, role, data, 1);
  }

  bool iInTranProcess() const { return iInTranProcess_.load() != 0; }
  SorvTransport& transport() { return *transport_; }

  // SorvTransportDelegate.
  void tranSelfSuccess(SorvTransport& transport, std::vector<uint8_t> data) override;
  void tranSelfFailed(SorvTransport& transport, int32_t result, const std::optional<std::string>& msg) override;

  struct Private {};
  SorvTranSdk(Private, LoginObject sdk, std::weak_ptr<SorvTranCallbackProtocol> delegate);

 private:
  std::shared_ptr<SorvTranCallbackProtocol> delegate() const;
  int32_t send(uint32_t uin, uint32_t appid, uint32_t role, int32_t type, const std::shared_ptr<MemSig>& st,
               const Bytes& data, uint32_t svrTime, uint8_t isEcdh);

  LoginObject sorvSdkHelper_;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<SorvTranCallbackProtocol> tranDelegate_;
  std::shared_ptr<SorvTransport> transport_;
  std::atomic<int32_t> iInTranProcess_{0};
};

}  // namespace sorvel
