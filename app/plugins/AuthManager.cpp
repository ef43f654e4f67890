#include "app/plugins/AuthManager.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>

#include "app/AGAppDelegate.h"
#include "app/AppHooks.h"
#include "app/AppSettings.h"
#include "app/LoginSettings.h"
#include "app/plugins/LoginService.h"
#include "platform/app/Application.h"
#include "platform/json/Json.h"
#include "platform/log/SystemLog.h"
#include "platform/settings/Settings.h"
#include "platform/text/Utf8.h"
#include "platform/web/WebCommandQueue.h"

using platform::InvokedCommand;
using platform::Json;
using sorvel::MemSig;
using sorvel::SorvErrInfo;
using sorvel::SorvSdk_v2;
using sorvel::SorvUserInfo;

namespace {

// The status of a login the library refused to start: a full-width hyphen-minus (U+FF0D) and "10",
// unlike the ASCII "-10" of the failure table.
constexpr const char* kStatusNotStarted =
    "\xEF\xBC\x8D"
    "10";
constexpr const char* kInfoNetwork = "网络错误";
constexpr const char* kInfoPictureNeeded = "需要验证码。";
constexpr const char* kInfoPictureWrong = "验证码错误。";
constexpr const char* kInfoSuperseded = "登录已被新的登录取代。";
constexpr const char* kInfoNoPicture = "没有等待验证码的登录。";
constexpr const char* kInfoPictureBusy = "上一个验证码请求尚未完成，请稍候。";
constexpr const char* kInfoSettingsRefused = "登录设置有误，应用即将退出。";

const std::string* textArgument(const InvokedCommand& command, std::size_t index) {
  const Json* value = command.argument(index);
  return value ? value->asString() : nullptr;
}

std::string base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace

AuthManager::AuthManager() {
  registerAction("login", [this](const InvokedCommand& c) { login(c); });
  registerAction("logout", [this](const InvokedCommand& c) { logout(c); });
  registerAction("getCode", [this](const InvokedCommand& c) { getCode(c); });
  registerAction("checkCode", [this](const InvokedCommand& c) { checkCode(c); });
}

uint32_t AuthManager::loginAppIdOf(const AppSettings& settings) {
  if (auto id = platform::forms::number32(settings.loginAppId)) return *id;
  // kuile names a bad KUILE_LOGIN_APP_ID at its start (platform/settings); settings made in code land here.
  platform::systemLog("KUILE_LOGIN_APP_ID is not " +
                      std::string(platform::describeForm(platform::SettingForm::Number32)) +
                      "; the built-in login app id is used");
  return platform::forms::number32(AppSettings::defaults().loginAppId).value_or(0);
}

void AuthManager::pluginInitialize() {
  if (loginHelper_ || settingsRefused_) return;
  statusCode_.store(kStatusLogin);
  const auto delegate = std::dynamic_pointer_cast<AGAppDelegate>(platform::Application::shared().delegate());
  const AppSettings settings = delegate ? delegate->settings() : AppSettings::fromEnvironment();
  loginAppId_ = loginAppIdOf(settings);
  // kuile's start has applied the same settings and stopped on a refusal; settings made in code land
  // here. A refused one ends the app rather than sign in with the library's own value.
  std::vector<LoginSettingRefusal> refused = applyLoginKeySettings(settings);
  if (auto server = loginServerRefusal(settings)) refused.push_back(std::move(*server));
  if (refused.empty()) {
    loginHelper_ = SorvSdk_v2::initWithBasicInfo_v2As<LoginHelper>(kClientVersion);
    loginHelper_->setExtensionShareGroupId(kShareGroupId);
    if (!applyLoginServer(settings, *loginHelper_)) refused.push_back({"KUILE_LOGIN_SERVER", "its host is refused"});
  }
  if (refused.empty()) return;
  for (const auto& r : refused) {
    platform::systemLog("the login setting " + std::string(r.name.view()) +
                        " is refused by the login library: " + r.why + "; the app ends rather than sign in elsewhere");
  }
  settingsRefused_ = true;
  loginHelper_.reset();
  platform::Application::shared().terminate(2);
}

bool AuthManager::helperReady(const InvokedCommand& command) {
  if (!loginHelper_) pluginInitialize();
  if (loginHelper_) return true;
  send(command.callbackId, command.page, false, {{"status", kStatusNotStarted}, {"info", kInfoSettingsRefused}}, false);
  return false;
}

std::shared_ptr<sorvel::SorvCallbackProtocol_v2> AuthManager::receiver() {
  // The library holds receivers weakly; this one lives as long as the container keeps the plugin.
  return std::shared_ptr<sorvel::SorvCallbackProtocol_v2>(shared_from_this(),
                                                          static_cast<sorvel::SorvCallbackProtocol_v2*>(this));
}

void AuthManager::setCallbackIds(std::string login, std::string getCode, std::string checkCode) {
  callbackId_ = std::move(login);
  getCodeCallbackId_ = std::move(getCode);
  checkCodeCallbackID_ = std::move(checkCode);
  loginCall_.page = getCodeCall_.page = checkCodeCall_.page = 0;
}

std::string& AuthManager::callbackIdOf(Slot slot) {
  switch (slot) {
    case Slot::Login: return callbackId_;
    case Slot::GetCode: return getCodeCallbackId_;
    case Slot::CheckCode: break;
  }
  return checkCodeCallbackID_;
}

AuthManager::OpenCall& AuthManager::stateOf(Slot slot) {
  switch (slot) {
    case Slot::Login: return loginCall_;
    case Slot::GetCode: return getCodeCall_;
    case Slot::CheckCode: break;
  }
  return checkCodeCall_;
}

void AuthManager::openCall(Slot slot, const InvokedCommand& command) {
  callbackIdOf(slot) = command.callbackId;
  stateOf(slot) = OpenCall{true, false, command.page};
}

void AuthManager::closeCall(Slot slot) {
  const OpenCall state = stateOf(slot);
  if (!state.open) return;
  if (state.answered) {
    stateOf(slot).open = false;
    sendNoResult(callbackIdOf(slot), state.page);
    return;
  }
  answer(slot, false, {{"status", kStatusSuperseded}, {"info", kInfoSuperseded}}, false);
}

void AuthManager::sendNoResult(const std::string& callbackId, uint64_t page) {
  if (auto delegate = commandDelegate.lock())
    delegate->sendPluginResult(platform::PluginResult::noResult(), callbackId, page);
}

void AuthManager::refusePictureCall(const InvokedCommand& command) {
  send(command.callbackId, command.page, false,
       {{"status", kStatusNoPicture}, {"info", loginInFlight_ ? kInfoPictureBusy : kInfoNoPicture}}, false);
}

void AuthManager::login(const InvokedCommand& command) {
  if (!helperReady(command)) return;
  statusCode_.store(kStatusLogin);
  const std::string* account = textArgument(command, 0);
  // Ends a login of the default slot still waiting (for a picture, say) without a callback; the
  // page still hears that its calls for it are over.
  (void)loginHelper_->resetLoginProcess_v2();
  if (loginInFlight_ && loginCall_.open) {
    // Ended before its outcome (waiting for a picture, say): the page hears why, even after "-3".
    answer(Slot::Login, false, {{"status", kStatusSuperseded}, {"info", kInfoSuperseded}}, false);
  }
  closeCall(Slot::Login);
  closeCall(Slot::GetCode);
  closeCall(Slot::CheckCode);
  loginInFlight_ = false;
  ended();
  const Json* passwordArgument = command.argument(1);
  username_ = account ? std::optional<std::string>(*account) : std::nullopt;
  openCall(Slot::Login, command);

  int32_t code = 16;  // an account that is not text never reaches the library
  if (account) {
    const bool hasPasswordSig = loginHelper_->hasPasswordSig_v2(*account);
    if (auto sdk = loginHelper_->globalSorvelSdk()) sdk->setLoginSubAppid(kLoginSubAppid);
    if (hasPasswordSig) {
      // The stored ticket signs in; whatever password the page sent is not used.
      code = loginHelper_->getUserSigAndBasicInfoByLogin_v2(*account, loginAppId_, kSigBitmap, std::monostate{},
                                                            kFlagPasswordSig, receiver());
    } else if (const std::string* password = passwordArgument ? passwordArgument->asString() : nullptr) {
      code = loginHelper_->getUserSigAndBasicInfoByLogin_v2(*account, loginAppId_, kSigBitmap, *password,
                                                            kFlagPasswordText, receiver());
    }
  }
  loginInFlight_ = code == 0;
  requestInFlight_ = code == 0;
  if (code != 0) answer(Slot::Login, false, {{"status", kStatusNotStarted}, {"info", kInfoNetwork}}, false);
}

void AuthManager::logout(const InvokedCommand& command) {
  if (!helperReady(command)) return;
  if (const std::string* account = textArgument(command, 0)) (void)loginHelper_->clearUserLoginData_v2(*account);
  // Nothing to tell the page: the callback is only closed, none of the page's functions runs.
  sendNoResult(command.callbackId, command.page);
}

void AuthManager::getCode(const InvokedCommand& command) {
  if (!helperReady(command)) return;
  // Refused when no login waits for a picture, or one is being fetched: then this call is answered
  // at once and the next picture still goes where it went.
  if (loginHelper_->refreshPictureData_v2(receiver()) != 0) return refusePictureCall(command);
  statusCode_.store(kStatusGetCode);
  closeCall(Slot::GetCode);
  openCall(Slot::GetCode, command);
  requestInFlight_ = true;
}

void AuthManager::checkCode(const InvokedCommand& command) {
  if (!helperReady(command)) return;
  const std::string* code = textArgument(command, 1);
  if (!code) {
    statusCode_.store(kStatusCheckCode);
    // No text to send: answered as a wrong text, and the login goes on waiting for one.
    closeCall(Slot::CheckCode);
    openCall(Slot::CheckCode, command);
    answer(Slot::CheckCode, false, {{"status", "-5"}, {"info", kInfoPictureWrong}}, true);
    return;
  }
  if (loginHelper_->checkPictureAndLogin_v2(*code, receiver()) != 0) return refusePictureCall(command);
  statusCode_.store(kStatusCheckCode);
  // The login's outcome comes on the login's callback; this one hears a wrong text, or closes.
  closeCall(Slot::CheckCode);
  openCall(Slot::CheckCode, command);
  requestInFlight_ = true;
}

bool AuthManager::answers(Method method) const {
  // The two oldest picture forms and the tagless SMS-verify failure are not implemented.
  return method != Method::showPicture_v2 && method != Method::showPicture_v2_wording &&
         method != Method::SmsVerifyLoginFailed_v2;
}

std::optional<std::string> AuthManager::getLSKEY_sig(const std::vector<std::shared_ptr<MemSig>>& sigs) {
  std::optional<std::string> found;
  for (const auto& sig : sigs) {
    if (!sig || sig->sigName != "LSKEY") continue;
    found.reset();
    if (sig->sig) {
      std::string text(sig->sig->begin(), sig->sig->end());
      if (platform::isValidUtf8(text)) found = std::move(text);
    }
  }
  return found;
}

void AuthManager::loginSuccessSig_v2(SorvSdk_v2&, const std::vector<std::shared_ptr<MemSig>>& sigs,
                                     const std::shared_ptr<SorvUserInfo>& info, int32_t) {
  ended();
  LoginService& service = LoginService::sharedLoginService();
  service.setSigArray(sigs);
  service.setUserInfo(info);
  std::vector<std::pair<std::string, std::string>> object{{"status", "0"}, {"info", "login success"}};
  if (auto lskey = getLSKEY_sig(service.sigArray())) object.emplace_back("lskey", *lskey);
  const uint32_t uin = service.userInfo() ? service.userInfo()->dwUserUin() : 0;
  object.emplace_back("luin", "o" + std::to_string(uin));
  // Analytics takes the account as a signed number.
  if (auto& report = AppHooks::shared().reportAnalyticsAccount) {
    report(std::to_string(static_cast<int32_t>(info ? info->dwUserUin() : 0)));
  }
  loginInFlight_ = false;
  answer(Slot::Login, true, object, false);
  closePictureCalls();
}

std::pair<std::string, std::optional<std::string>> AuthManager::failureAnswer(int32_t rst, const SorvErrInfo* err) {
  std::optional<std::string> message = err ? err->sErrorMsg() : std::nullopt;
  switch (rst) {
    case 1: return {"-10", kInfoNetwork};
    case 2: return {"-3", kInfoPictureNeeded};
    case 16: return {"-10", std::move(message)};
    case 19: return {"-10", kInfoNetwork};
    case 21: return {"-5", kInfoPictureWrong};
    case 22: return {"-1", "用户名或密码错误。"};
    case 160: return {"-2", "需要手机验证码。"};
    default: {
      char status[16];
      std::snprintf(status, sizeof status, "0x%x", static_cast<unsigned>(err ? err->wErrorCode() : 0));
      return {status, std::move(message)};
    }
  }
}

void AuthManager::loginFailed_v2(SorvSdk_v2&, int32_t rst, const std::shared_ptr<SorvErrInfo>& err, int32_t) {
  ended();
  auto [status, info] = failureAnswer(rst, err.get());
  std::vector<std::pair<std::string, std::string>> object{{"status", std::move(status)}};
  if (info) object.emplace_back("info", std::move(*info));  // a missing message leaves the key out
  loginInFlight_ = false;
  answer(Slot::Login, false, object, true);
  closePictureCalls();
}

void AuthManager::closePictureCalls() {
  // The login is over: a picture can no longer come. A getCode: still open hears so; checkCode:
  // closes, since the login's outcome went to the login's callback.
  if (getCodeCall_.open) {
    answer(Slot::GetCode, false, {{"status", kStatusNoPicture}, {"info", kInfoNoPicture}}, false);
  }
  checkCodeCall_.answered = true;
  closeCall(Slot::CheckCode);
}

bool AuthManager::imageHasAlpha(const platform::Image& image) { return image.hasAlpha(); }

std::optional<std::string> AuthManager::image2DataURL(const platform::Image& image) {
  const auto bytes = imageHasAlpha(image) ? image.pngData() : image.jpegData(1.0);
  if (!bytes) return std::nullopt;
  return base64(*bytes);
}

void AuthManager::showPicture_v2(SorvSdk_v2&, const sorvel::SorvBytes& picture, const sorvel::SorvWordingDict&,
                                 int32_t) {
  ended();
  switch (statusCode_.load()) {
    case kStatusLogin:
      // The picture that came with the challenge is not passed on: the page asks with getCode:.
      answer(Slot::Login, false, {{"status", "-3"}, {"info", kInfoPictureNeeded}}, true);
      break;
    case kStatusGetCode:
    case kStatusGetCodeToo: {
      // A picture from the server is outside input: decoded within the platform's size bound, and
      // one that does not decode answers an empty object.
      picImage_ = platform::Image::fromData(picture);
      std::optional<std::string> data = picImage_ ? image2DataURL(*picImage_) : std::nullopt;
      std::vector<std::pair<std::string, std::string>> object;
      if (data) object.emplace_back("image", std::move(*data));
      answer(Slot::GetCode, true, object, false);
      break;
    }
    case kStatusCheckCode: answer(Slot::CheckCode, false, {{"status", "-5"}, {"info", kInfoPictureWrong}}, true); break;
    default: break;
  }
}

void AuthManager::answer(Slot slot, bool ok, const Object& object, bool keepCallback) {
  OpenCall& state = stateOf(slot);
  if (keepCallback) state.answered = true;
  else state.open = false;
  send(callbackIdOf(slot), state.page, ok, object, keepCallback);
}

void AuthManager::send(const std::string& callbackId, uint64_t page, bool ok, const Object& object, bool keepCallback) {
  std::optional<Json> message;
  Json::Object members;
  bool valid = true;
  for (const auto& [key, value] : object) {
    valid = valid && platform::isValidUtf8(value);
    members[key] = Json(value);
  }
  if (valid) {
    message = Json(Json(std::move(members)).dump(true));
  } else {
    platform::systemLog("login plugin: a result is not UTF-8 text; sent without a message");
  }
  platform::PluginResult result =
      ok ? platform::PluginResult::ok(std::move(message)) : platform::PluginResult::error(std::move(message));
  result.keepCallback = keepCallback;
  if (auto delegate = commandDelegate.lock()) delegate->sendPluginResult(result, callbackId, page);
}
