#pragma once
// The two callback interfaces of the login interface: `SorvCallbackProtocol`, which the main login
// object calls (on the run queue), and `SorvCallbackProtocol_v2`, which the application implements.
//
// A receiver may implement any subset of the v2 methods: it says which through `answers`, and the
// interface asks before each delivery, trying the tagged form first. Receivers are held weakly; a
// receiver that is gone answers nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "login/core/MemSig.h"
#include "login/core/SorvUserInfo.h"
#include "login/protocol/SorvErrInfo.h"
#include "login/protocol/SorvMbPhoneInfo.h"

namespace sorvel {

class SorvSdk_v2;
using SorvBytes = std::vector<uint8_t>;
using SorvWordingDict = std::vector<std::pair<std::string, std::string>>;

// Main login object -> interface object.
class SorvCallbackProtocol {
 public:
  enum class Method { LoginFailed, SmsVerifyLoginFailed, QuickLoginFailed };
  virtual ~SorvCallbackProtocol() = default;
  // The three failure callbacks are sent only to a receiver that answers them.
  virtual bool answers(Method) const { return true; }

  virtual void loginSuccessSig(std::vector<std::shared_ptr<MemSig>> sigs, std::shared_ptr<SorvUserInfo> info,
                               std::optional<SorvBytes> passwdSig, int32_t tag) = 0;
  virtual void loginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) = 0;
  virtual void showPicture(SorvBytes picture, SorvWordingDict wording, int32_t tag) = 0;
  virtual void inputSmsCode(std::shared_ptr<SorvMbPhoneInfo> phone, int32_t tag) = 0;
  virtual void inputSmsCodeError(std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) = 0;
  virtual void inputSmsCodeBySmsVerifyLogin(uint16_t msgCount, uint16_t timeout, std::string msg, int32_t tag) = 0;
  virtual void inputSmsCodeErrorBySmsVerifyLogin(std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) = 0;
  virtual void SmsCodeSuccessBySmsVerifyLogin(int32_t tag) = 0;
  virtual void SmsVerifyLoginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) = 0;
  virtual void quickLoginSuccess(uint64_t uin, uint32_t appid, SorvBytes data, int32_t tag) = 0;
  virtual void quickLoginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) = 0;
  virtual void showWebVerify(std::string url, int32_t tag) = 0;
};

// Interface object -> application. Every method does nothing unless overridden; `answers` says
// which ones the receiver implements (all, by default).
class SorvCallbackProtocol_v2 {
 public:
  enum class Method {
    showPicture_v2,                            // (sdk, picture)
    showPicture_v2_wording,                    // (sdk, picture, wording)
    loginSuccessSig_v2,                        // (sdk, sigs, info)
    loginFailed_v2,                            // (sdk, rst, err)
    showPicture_v2_tag,                        // (sdk, picture, wording, tag)
    inputSmsCode_v2_tag,                       // (sdk, phone, tag)
    inputSmsCodeError_v2_tag,                  // (sdk, err, tag)
    loginSuccessSig_v2_tag,                    // (sdk, sigs, info, tag)
    loginFailed_v2_tag,                        // (sdk, rst, err, tag)
    quickLoginEnd_v2_tag,                      // (sdk, url, tag)
    quickLoginFailed_v2_tag,                   // (sdk, rst, err, tag)
    inputSmsCodeBySmsVerifyLogin_V2_tag,       // (sdk, count, timeout, msg, tag)
    inputSmsCodeErrorBySmsVerifyLogin_V2_tag,  // (sdk, err, tag)
    SmsVerifyLoginFailed_v2_tag,               // (sdk, rst, err, tag)
    SmsCodeSuccessBySmsVerifyLogin_V2_tag,     // (sdk, tag)
    showWebVerify_tag,                         // (sdk, url, tag)
    SmsVerifyLoginFailed_v2,                   // (sdk, rst, err): the tagless form the failure also tries
  };
  virtual ~SorvCallbackProtocol_v2() = default;
  virtual bool answers(Method) const { return true; }

  virtual void showPicture_v2(SorvSdk_v2&, const SorvBytes&) {}
  virtual void showPicture_v2(SorvSdk_v2&, const SorvBytes&, const SorvWordingDict&) {}
  virtual void loginSuccessSig_v2(SorvSdk_v2&, const std::vector<std::shared_ptr<MemSig>>&,
                                  const std::shared_ptr<SorvUserInfo>&) {}
  virtual void loginFailed_v2(SorvSdk_v2&, int32_t, const std::shared_ptr<SorvErrInfo>&) {}
  virtual void showPicture_v2(SorvSdk_v2&, const SorvBytes&, const SorvWordingDict&, int32_t) {}
  virtual void inputSmsCode_v2(SorvSdk_v2&, const std::shared_ptr<SorvMbPhoneInfo>&, int32_t) {}
  virtual void inputSmsCodeError_v2(SorvSdk_v2&, const std::shared_ptr<SorvErrInfo>&, int32_t) {}
  virtual void loginSuccessSig_v2(SorvSdk_v2&, const std::vector<std::shared_ptr<MemSig>>&,
                                  const std::shared_ptr<SorvUserInfo>&, int32_t) {}
  virtual void loginFailed_v2(SorvSdk_v2&, int32_t, const std::shared_ptr<SorvErrInfo>&, int32_t) {}
  virtual void quickLoginEnd_v2(SorvSdk_v2&, const std::string&, int32_t) {}
  virtual void quickLoginFailed_v2(SorvSdk_v2&, int32_t, const std::shared_ptr<SorvErrInfo>&, int32_t) {}
  virtual void inputSmsCodeBySmsVerifyLogin_V2(SorvSdk_v2&, uint16_t, uint16_t, const std::string&, int32_t) {}
  virtual void inputSmsCodeErrorBySmsVerifyLogin_V2(SorvSdk_v2&, const std::shared_ptr<SorvErrInfo>&, int32_t) {}
  virtual void SmsVerifyLoginFailed_v2(SorvSdk_v2&, int32_t, const std::shared_ptr<SorvErrInfo>&, int32_t) {}
  virtual void SmsVerifyLoginFailed_v2(SorvSdk_v2&, int32_t, const std::shared_ptr<SorvErrInfo>&) {}
  virtual void SmsCodeSuccessBySmsVerifyLogin_V2(SorvSdk_v2&, int32_t) {}
  virtual void showWebVerify(SorvSdk_v2&, const std::string&, int32_t) {}
};

// A receiver that implements only the listed methods.
class SorvPartialCallback_v2 : public SorvCallbackProtocol_v2 {
 public:
  explicit SorvPartialCallback_v2(std::unordered_set<Method> implemented) : implemented_(std::move(implemented)) {}
  bool answers(Method m) const override { return implemented_.count(m) != 0; }

 private:
  std::unordered_set<Method> implemented_;
};

}  // namespace sorvel
