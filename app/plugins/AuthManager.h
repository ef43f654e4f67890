#pragma once
// The login plugin: the page signs in with the user's messenger account. Four page actions
// (`login:`, `logout:`, `getCode:`, `checkCode:`) drive the login library through one `LoginHelper`;
// the library's callbacks come back on the main queue and answer the page with JSON text (status,
// info, lskey, luin, or a picture as base64). A success is kept in `LoginService` and reported to
// analytics through the app's hooks.
//
// The password the page sends is handed to the library for that one call and kept nowhere.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/plugins/LoginHelper.h"
#include "login/sdk/SorvCallbackProtocol.h"
#include "platform/image/Image.h"
#include "platform/web/WebPlugin.h"

struct AppSettings;

class AuthManager : public platform::WebPlugin, public sorvel::SorvCallbackProtocol_v2 {
 public:
  static constexpr const char* kClientVersion = "1.0.0.0";
  static constexpr const char* kShareGroupId = "com.vornex.tolvadex.sorvelshare";
  static constexpr uint32_t kSigBitmap = 0x000F36F7;  // includes 0x200, the "LSKEY" ticket
  static constexpr uint32_t kLoginSubAppid = 1;
  static constexpr int32_t kFlagPasswordSig = 7;   // the stored password ticket, no password
  static constexpr int32_t kFlagPasswordText = 1;  // the page's password as text

  // Which page action the next picture callback answers.
  enum StatusCode : int32_t { kStatusLogin = 0, kStatusGetCode = 1, kStatusGetCodeToo = 2, kStatusCheckCode = 3 };

  AuthManager();

  // Makes the login helper once (with the app's settings: login app id, and a login server when one
  // is set); later calls do nothing.
  void pluginInitialize() override;

  // Page actions. login: 0 account, 1 password. logout: 0 account. getCode: none. checkCode: 1 the
  // text typed from the picture (0 is not read).
  void login(const platform::InvokedCommand& command);
  void logout(const platform::InvokedCommand& command);
  void getCode(const platform::InvokedCommand& command);
  void checkCode(const platform::InvokedCommand& command);

  // ----- SorvCallbackProtocol_v2: the tag forms answer the page; the others are empty.
  bool answers(Method method) const override;
  void loginSuccessSig_v2(sorvel::SorvSdk_v2& sdk, const std::vector<std::shared_ptr<sorvel::MemSig>>& sigs,
                          const std::shared_ptr<sorvel::SorvUserInfo>& info, int32_t tag) override;
  void loginFailed_v2(sorvel::SorvSdk_v2& sdk, int32_t rst, const std::shared_ptr<sorvel::SorvErrInfo>& err,
                      int32_t tag) override;
  void showPicture_v2(sorvel::SorvSdk_v2& sdk, const sorvel::SorvBytes& picture, const sorvel::SorvWordingDict& wording,
                      int32_t tag) override;
  // The callbacks the page hears nothing of (SMS, quick login, web verification) still end the
  // request the page started.
  void inputSmsCode_v2(sorvel::SorvSdk_v2&, const std::shared_ptr<sorvel::SorvMbPhoneInfo>&, int32_t) override {
    ended();
  }
  void inputSmsCodeError_v2(sorvel::SorvSdk_v2&, const std::shared_ptr<sorvel::SorvErrInfo>&, int32_t) override {
    ended();
  }
  void quickLoginEnd_v2(sorvel::SorvSdk_v2&, const std::string&, int32_t) override { ended(); }
  void quickLoginFailed_v2(sorvel::SorvSdk_v2&, int32_t, const std::shared_ptr<sorvel::SorvErrInfo>&,
                           int32_t) override {
    ended();
  }
  void inputSmsCodeBySmsVerifyLogin_V2(sorvel::SorvSdk_v2&, uint16_t, uint16_t, const std::string&, int32_t) override {
    ended();
  }
  void inputSmsCodeErrorBySmsVerifyLogin_V2(sorvel::SorvSdk_v2&, const std::shared_ptr<sorvel::SorvErrInfo>&,
                                            int32_t) override {
    ended();
  }
  void SmsVerifyLoginFailed_v2(sorvel::SorvSdk_v2&, int32_t, const std::shared_ptr<sorvel::SorvErrInfo>&,
                               int32_t) override {
    ended();
  }
  void SmsCodeSuccessBySmsVerifyLogin_V2(sorvel::SorvSdk_v2&, int32_t) override { ended(); }
  void showWebVerify(sorvel::SorvSdk_v2&, const std::string&, int32_t) override { ended(); }

  // True from a request the page started in the library until the library's next callback: the
  // page's answer is on its way.
  bool awaitingAnswers() const override { return requestInFlight_; }

  // The text of the last ticket named "LSKEY"; none when there is none or its bytes are not UTF-8.
  static std::optional<std::string> getLSKEY_sig(const std::vector<std::shared_ptr<sorvel::MemSig>>& sigs);
  static bool imageHasAlpha(const platform::Image& image);
  // Base64 of the picture as PNG (alpha in use) or JPEG at the best quality; no data-URL prefix.
  static std::optional<std::string> image2DataURL(const platform::Image& image);
  // "status" and "info" of a failed login, by the library's result code (no info when the error
  // record has no message where the message is the info).
  static std::pair<std::string, std::optional<std::string>> failureAnswer(int32_t rst, const sorvel::SorvErrInfo* err);

  // The login app id of the settings; the default's when the setting is not a 32-bit number.
  static uint32_t loginAppIdOf(const AppSettings& settings);

  const std::shared_ptr<LoginHelper>& loginHelper() const { return loginHelper_; }
  int32_t statusCode() const { return statusCode_.load(); }
  void setStatusCode(int32_t code) { statusCode_.store(code); }
  const std::optional<platform::Image>& picImage() const { return picImage_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::string& checkCodeCallbackID() const { return checkCodeCallbackID_; }

  // The callback ids the picture and login answers go to (set by the actions; tests set them
  // directly, as calls of no page: their answers go to the page shown).
  void setCallbackIds(std::string login, std::string getCode, std::string checkCode);

  // Answers of ours beside the library's: every page call gets its last answer exactly once.
  static constexpr const char* kStatusNoPicture = "-6";   // getCode:/checkCode: with nothing to answer
  static constexpr const char* kStatusSuperseded = "-7";  // a new login: ended this one

 private:
  // The three callbacks that stay open past their call; each answers one action.
  enum class Slot { Login, GetCode, CheckCode };
  struct OpenCall {
    bool open = false;      // its last answer (one without keep-callback) is not sent yet
    bool answered = false;  // it had an answer with keep-callback
    uint64_t page = 0;      // the page that made the call: its answers go there only
  };
  using Object = std::vector<std::pair<std::string, std::string>>;

  std::shared_ptr<sorvel::SorvCallbackProtocol_v2> receiver();
  std::string& callbackIdOf(Slot slot);
  OpenCall& stateOf(Slot slot);
  // Takes the page call for `slot` (the slot's earlier call must be closed by then).
  void openCall(Slot slot, const platform::InvokedCommand& command);
  // Sends the last answer to a callback still open: the superseded error when it had none, else a
  // result with no status for the page (the bridge then forgets the callback).
  void closeCall(Slot slot);
  // A picture action the library refused: answered at once, on the call's own callback; the
  // slot's open call stays as it was.
  void refusePictureCall(const platform::InvokedCommand& command);
  // The login ended: the picture actions' callbacks still open get their last answer.
  void closePictureCalls();
  // Sends `object` as pretty JSON text (no text when a value is not UTF-8) to the slot's callback.
  void answer(Slot slot, bool ok, const Object& object, bool keepCallback);
  void send(const std::string& callbackId, uint64_t page, bool ok, const Object& object, bool keepCallback);
  // Closes a callback: the bridge forgets it and runs none of the page's functions.
  void sendNoResult(const std::string& callbackId, uint64_t page);
  void ended() { requestInFlight_ = false; }
  // The login helper, made at the first call; false, the call answered, when the login settings
  // were refused (the app is ending then).
  bool helperReady(const platform::InvokedCommand& command);

  std::optional<platform::Image> picImage_;
  std::shared_ptr<LoginHelper> loginHelper_;
  std::optional<std::string> username_;
  std::string callbackId_;
  std::string getCodeCallbackId_;
  std::string checkCodeCallbackID_;
  std::atomic<int32_t> statusCode_{kStatusLogin};
  bool requestInFlight_ = false;  // main thread
  uint32_t loginAppId_ = 0;
  OpenCall loginCall_, getCodeCall_, checkCodeCall_;
  bool loginInFlight_ = false;    // started, and neither its success nor its failure came yet
  bool settingsRefused_ = false;  // the login library refused a login setting: no sign-in goes out
};
