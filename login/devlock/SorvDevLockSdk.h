#pragma once
// The device lock of a signed-in account: query its status, have the server send an SMS code to
// the bound phone, check that code (which opens the lock) or open it with a key the server handed
// out, and close it. Each operation is one package of DevLockCmd sent by the transfer carrier under
// role 505 with the account's tickets; its one outcome reaches the delegate on the main queue.
//
// The state is one set for the whole process (`iDevStatus`: 0 idle, 1 status query, 2 SMS request,
// 3 SMS check, 4 close out), so one request is out at a time. The newest object owns it: making a
// second one resets the state and takes it over, and the earlier object's requests then answer 6.
// Ending the owner ends the command and the carrier.
//
// Threads: requests may come from any thread. They run on the login library's run queue, where the
// main login object's ticket and name stores live (in place when already there), whether the flow
// was given a public interface object or the main login object itself. The carrier's outcome
// arrives on its adapter's queue. Every use of the state is under one lock, never held across a
// call of the carrier or the delegate. A request the carrier refuses leaves the flow idle.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/devlock/DevLockCmd.h"
#include "login/devlock/DevLockOutcome.h"
#include "login/devlock/SorvDevLockDelegate.h"
#include "login/sdk/SorvTranSdk.h"

namespace sorvel {

class SorvDevLockSdk : public SorvTranCallbackProtocol, public std::enable_shared_from_this<SorvDevLockSdk> {
 public:
  using Bytes = std::vector<uint8_t>;
  using LoginObject = SorvTranSdk::LoginObject;

  static constexpr uint32_t kRole = 505;
  static constexpr int32_t kBusy = 6;
  static constexpr int32_t kNotBuilt = 17;

  // `initWithDevLockSdk:andAppId:andSubAppId:andSmsAppId:andDelegate:`. The login object and the
  // delegate are not owned (the application keeps them alive while the flow is in use).
  static std::shared_ptr<SorvDevLockSdk> initWithDevLockSdk(LoginObject sdk, uint32_t appId, uint32_t subAppId,
                                                            uint32_t smsAppId,
                                                            std::weak_ptr<SorvDevLockDelegate> delegate);
  // The same with sub app id 1.
  static std::shared_ptr<SorvDevLockSdk> initWithDevLockSdk(LoginObject sdk, uint32_t appId, uint32_t smsAppId,
                                                            std::weak_ptr<SorvDevLockDelegate> delegate);
  ~SorvDevLockSdk() override;
  SorvDevLockSdk(const SorvDevLockSdk&) = delete;
  SorvDevLockSdk& operator=(const SorvDevLockSdk&) = delete;

  // Idle, the carrier's connection dropped, every held record but 5 dropped.
  void resetDevLockProcess();

  // Requests: 0 sent; 6 busy (or no query signature held, for the SMS steps; or no key, for the
  // direct opening; or this object no longer owns the flow); 17 the package was not built; the
  // carrier's codes (2 no "ST" ticket for the account, 18 no server, 1, 17).
  int32_t queryDevLockStatus(const std::string& account);
  int32_t closeDevLock(const std::string& account);
  int32_t askDevLockSms(const std::string& account);
  int32_t checkDevLockSms(const std::string& account, const std::string& code);
  int32_t checkDevLockSmsSig(const std::string& account, const Bytes& sppKey);
  // Opens the lock with the key of the last status reply (records 3 and 0xb).
  int32_t openDevLockDirectly(const std::string& account);

  // The message types of the status query, SMS request and SMS check (close stays 12): 0, or 6
  // without change while a request is out.
  int32_t setMsgType(uint16_t queryStatus, uint16_t getMsg, uint16_t checkSms);

  // The carrier's outcome (on its adapter's queue).
  void tranSuccessWithData(const Bytes& data) override;
  void tranFailed(int32_t result, const std::optional<std::string>& msg) override;

  // The request out, process-wide (`iDevStatus`).
  static int32_t iDevStatus();
  bool ownsFlow() const;

  struct Private {};
  explicit SorvDevLockSdk(Private) {}

 private:
  // Builds and sends one request (the table of requests: state, encoder, send).
  int32_t request(DevLockRequest kind, const std::string& account, const std::optional<std::string>& code,
                  const std::optional<Bytes>& sppKey);
  int32_t sendRequest(DevLockRequest kind, const std::string& account, const std::optional<std::string>& code,
                      const std::optional<Bytes>& sppKey);
  // Sets the command's account number from the account text.
  void setProtoCommValue(const std::string& account);
  // Hands the outcome of the request that was out to the delegate on the main queue.
  static void finish(std::weak_ptr<SorvDevLockDelegate> delegate, DevLockOutcome outcome);
  LoginObject sdk_;
};

}  // namespace sorvel
