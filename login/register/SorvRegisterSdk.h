#pragma once
// The first registration flow: registers a new account step by step (account check, phone number,
// picture code or uplink or downlink SMS, then password and account creation), each step one
// version-0 registration command over the transfer carrier. Each step returns at once (0 sent;
// 6 wrong state or busy; 17 not built; the carrier's codes); its result reaches the delegate on the
// main queue.
//
// States: 0 idle, 1 phone sent, 2 picture code needed, 3 uplink SMS awaited, 4 resend sent, 5 SMS
// code or account creation sent, 7 account check sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/register/SorvRegisterFlow.h"

namespace sorvel {

// Every message is required.
class SorvRegisterDelegate {
 public:
  using Text = std::optional<std::string>;
  virtual ~SorvRegisterDelegate() = default;
  // Account check: free (code 0); taken (22 for code 1, 21 for code 5).
  virtual void regStep0_secc() = 0;
  virtual void regStep0_accountFailed(const Text& notice, int32_t errCode) = 0;
  // Replies 0 to 5 to the phone, picture, up-SMS and resend steps.
  virtual void regStep1_secc(const Text& returnInfo) = 0;
  virtual void regStep1_needPic(const std::vector<uint8_t>& picture) = 0;
  virtual void regStep1_upSms(const Text& number, const Text& text) = 0;
  virtual void regStep1_jumpUrl(const Text& url) = 0;
  virtual void regStep1_notRecvUpSms(uint16_t nextCheckTime, uint16_t totalTimeOver) = 0;
  virtual void regStep1_nextResentTime(uint16_t nextResendTime, uint16_t totalTimeOver) = 0;
  // SMS code: accepted (0) or wrong (118).
  virtual void regStep2_secc() = 0;
  virtual void regStep2_codeFailed(const Text& notice) = 0;
  // Account creation: the account text and the password; refused (1, 2, 3, 126).
  virtual void regStep3_secc(const std::string& account, const Text& password) = 0;
  virtual void regStep3_pwdFailed(const Text& notice) = 0;
  // Other codes (16, notice), a reply that does not read (17), a failed transfer (16).
  virtual void regFailed(int32_t result, const Text& msg) = 0;
};

class SorvRegisterSdk : public SorvRegisterFlow {
 public:
  // `initWithRegSorvelSdk:andCountry:andLang:andAppid:andDelegate:`: makes the shared state this
  // object's, over the login interface object `sdk` (held weakly).
  static std::shared_ptr<SorvRegisterSdk> initWithRegSorvelSdk(const std::shared_ptr<SorvSdk_v2>& sdk, int country,
                                                               int language, uint32_t appid,
                                                               std::weak_ptr<SorvRegisterDelegate> delegate);

  int32_t registerCheckAccount(const std::string& account, int type);
  // The app name is not sent: the bundle identifier goes in its place.
  int32_t registerSubmitPhoneNo(const std::string& phone, const std::string& appName, const std::string& appVer);
  int32_t registerCheckPicCode(const std::string& answer, uint8_t type);
  int32_t registerCheckUpSmsState(const std::string& phone);
  int32_t registerResendSms();
  int32_t registerSubmitSmsCode(const std::string& code);
  int32_t registerGetAccount(const std::string& password);

  struct Private {};
  SorvRegisterSdk(Private, std::weak_ptr<SorvSdk_v2> sdk, std::weak_ptr<SorvRegisterDelegate> delegate);

 protected:
  void handleReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) override;
  Resend handleFailure(SorvRegisterState& s, int32_t result, const std::optional<std::string>& msg,
                       Reports& reports) override;
  std::function<void()> failedReport(int32_t result, std::optional<std::string> msg) const override;

 private:
  template <class F>
  void report(Reports& reports, F f) const {
    SorvRegisterFlow::report(reports, delegate_, std::move(f));
  }
  void handleStepReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports);
  void handleCreation(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports);

  std::weak_ptr<SorvRegisterDelegate> delegate_;
};

}  // namespace sorvel
