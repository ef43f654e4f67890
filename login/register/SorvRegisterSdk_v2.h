#pragma once
// The second registration flow, on the same shared state as the first, with version-1 commands.
// Beside the first flow's steps it registers
//   - by phone with the device's last signed-in account and the GUID as extra records (0xa);
//   - by uplink SMS whose six-digit text the client makes up and proves (0x3 under its MD5);
//   - by e-mail: the account creation goes without a token, and the mail's activation link comes
//     back to the app as an opened URL (registerEmailHandleOpenURL);
//   - for SMS-verify login: the account creation carries a generated password and leaves the
//     SMS-verify login values in the platform information.
// A transfer refused with 180 (the server turned the key agreement down) is resent once, from inside
// the outcome, in the same form. Steps return 18 besides the first flow's codes for an e-mail
// account that is no e-mail address.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/register/SorvRegisterFlow.h"

namespace sorvel {

class RegisterCmd_0xa;

// Fifteen required messages; the three the flow asks about first have a fallback or may be left out.
class SorvRegisterDelegate_v2 {
 public:
  using Text = std::optional<std::string>;
  enum class Method { RegCheckAccountFailedWithCode, RegReqFailedJumpUrlWithMsg, RegPhoneNoActivationSecc };
  virtual ~SorvRegisterDelegate_v2() = default;
  virtual bool answers(Method) const { return false; }

  // Account check: 1 for code 0, 0 for code 2.
  virtual void regCheck_secc(int32_t flag) = 0;
  // Codes 1 (flag 1) and 3 (flag 0); asked first, else the form without the code.
  virtual void regCheck_accountFailed(int32_t flag, int32_t code, const Text& notice) {}
  virtual void regCheck_accountFailed(int32_t flag, const Text& notice) = 0;
  // Phone submission or resend.
  virtual void regReqSmsCode_secc(const Text& returnInfo) = 0;
  virtual void regReqSmsCode_needUpSms(const Text& number, const std::string& text) = 0;
  virtual void regReqSmsCode_nextResentTime(uint16_t nextResendTime, uint16_t totalTimeOver) = 0;
  // Reply code 3 to the phone, resend, up-SMS or SMS-code step; asked first, else the form
  // without the notice.
  virtual void regReqFailed_jumpUrl(const Text& url, const Text& notice) {}
  virtual void regReqFailed_jumpUrl(const Text& url) = 0;
  virtual void regCheckUpSms_secc() = 0;
  virtual void regCheckUpSms_notRecv(uint16_t nextCheckTime, uint16_t totalTimeOver) = 0;
  virtual void regCheckUpSms_codeFailed(const Text& notice) = 0;
  virtual void regCheckSmsCode_secc() = 0;
  virtual void regCheckSmsCode_codeFailed(const Text& notice) = 0;
  // Account created (or an e-mail account activated): the account, its number, the password.
  virtual void regGetAcctount_secc(const std::string& account, const std::string& jyAccount, const Text& pwd) = 0;
  virtual void regGetAcctount_pwdFailed(const Text& notice) = 0;
  virtual void regEmailActivation_secc(const Text& activationPage) = 0;
  // After an account registered by phone: the reply's SMS validation signature. Asked first.
  virtual void regPhoneNoActivation_secc(const std::vector<uint8_t>& msgValidSig) {}
  // Other codes (16, notice), an unreadable reply (17), a failed transfer (1 or 16).
  virtual void regFailed(int32_t result, const Text& msg) = 0;
};

class SorvRegisterSdk_v2 : public SorvRegisterFlow {
 public:
  static constexpr std::size_t kUpSmsDigits = 6;
  static constexpr std::size_t kSmsVerifyPasswordLength = 16;
  static constexpr const char* kActivationHost = "reg_end";

  static std::shared_ptr<SorvRegisterSdk_v2> initWithRegSorvelSdk(const std::shared_ptr<SorvSdk_v2>& sdk, int country,
                                                                  int language, uint32_t appid,
                                                                  std::weak_ptr<SorvRegisterDelegate_v2> delegate);

  void setAppUrl(std::optional<std::string> url);
  void setUserNick(std::optional<std::string> nick);
  void setRegDevLockFlag(uint32_t flag);
  // The whole text matches [A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,4}.
  static bool checkEmailFormat(std::string_view text);

  int32_t registerCheckAccount(const std::string& account, int type);
  int32_t registerSubmitPhoneNo(const std::string& phone, const std::string& appName, const std::string& appVer);
  int32_t registerCheckUpSmsState(const std::string& phone);
  int32_t registerResendSms();
  int32_t registerSubmitSmsCode(const std::string& code);
  int32_t registerGetAccount(const std::string& password);
  int32_t registerGetSmsVerifyLoginAccount(uint32_t subAppid);
  // The e-mail activation's return ("<app scheme>://reg_end?uin=...&email=..."): true when it was
  // that, for the e-mail account being registered, and the delegate heard of it.
  bool registerEmailHandleOpenURL(const std::string& url);

  struct Private {};
  SorvRegisterSdk_v2(Private, std::weak_ptr<SorvSdk_v2> sdk, std::weak_ptr<SorvRegisterDelegate_v2> delegate);

 protected:
  void handleReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) override;
  Resend handleFailure(SorvRegisterState& s, int32_t result, const std::optional<std::string>& msg,
                       Reports& reports) override;
  std::function<void()> failedReport(int32_t result, std::optional<std::string> msg) const override;

 private:
  // Resend-aware forms of the steps.
  int32_t checkAccount(const std::string& account, int type, bool resend);
  int32_t submitPhoneNo(const std::string& phone, const std::string& appName, const std::string& appVer, bool resend);
  int32_t checkUpSmsState(const std::string& phone, bool resend);
  int32_t resendSms(bool resend);
  int32_t submitSmsCode(const std::string& code, bool resend);
  int32_t getAccount(const std::string& password, bool resend);
  int32_t getSmsVerifyLoginAccount(uint32_t subAppid, bool resend);
  // Records 2 and 3 (the last signed-in account and its TGT for `appid`; the ticket only when
  // `withTicket`) and 4 (the GUID).
  void addDeviceRecords(RegisterCmd_0xa& cmd, uint32_t appid, bool withTicket) const;
  // The resend of the current command after 180, or none for a command it cannot resend.
  Resend resendOf(const SorvRegisterState& s);

  template <class F>
  void report(Reports& reports, F f) const {
    SorvRegisterFlow::report(reports, delegate_, std::move(f));
  }
  void reportJumpUrl(Reports& reports, const RegisterCmd& cmd) const;
  void handleRequestReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports);
  void handleUpSmsReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) const;
  void handleCheckReply(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) const;
  void handleCreation(SorvRegisterState& s, RegisterCmd& cmd, Reports& reports) const;

  std::weak_ptr<SorvRegisterDelegate_v2> delegate_;

  // Under the state's lock.
  uint16_t retryTimes = 0;
  std::optional<std::string> retryParams_account;
  int32_t retryParams_type = 0;
  std::optional<std::string> retryParams_phoneNo;
  std::optional<std::string> retryParams_appName;
  std::optional<std::string> retryParams_appVer;
  std::optional<std::string> retryParams_smsCode;
  std::optional<std::string> retryParams_userPwd;
};

}  // namespace sorvel
