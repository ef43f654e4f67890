#include "app/plugins/AuthManager.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>

#include "app/AGAppDelegate.h"
#include "app/AppHooks.h"
#include "app/AppSettings.h"
#include "app/plugins/LoginService.h"
#include "platform/app/Application.h"
#include "platform/json/Json.h"
#include "platform/log/SystemLog.h"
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
constexpr const char* kStatusNotStarted = "\xEF\xBC\x8D" "10";
constexpr const char* kInfoNetwork = "网络错误";
constexpr const char* kInfoPictureNeeded = "需要验证码。";
constexpr const char* kInfoPictureWrong = "验证码错误。";

const std::string* textArgument(const InvokedCommand& command, std::size_t index) {
  const Json* value = command.argument(index);
  return value ? value->asString() : nullptr;
}

std::string base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// "host:port" with a port from 1 to 65535; none otherwise.
std::optional<std::pair<std::string, uint16_t>> hostAndPort(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  unsigned port = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || port == 0 || port > 65535) return std::nullopt;
  return std::make_pair(text.substr(0, colon), static_cast<uint16_t>(port));
}

}  // namespace

AuthManager::AuthManager() {
  registerAction("login", [this](const InvokedCommand& c) { login(c); });
  registerAction("logout", [this](const InvokedCommand& c) { logout(c); });
  registerAction("getCode", [this](const InvokedCommand& c) { getCode(c); });
  registerAction("checkCode", [this](const InvokedCommand& c) { checkCode(c); });
}

uint32_t AuthManager::loginAppIdOf(const AppSettings& settings) {
  auto parse = [](const std::string& text) -> std::optional<uint32_t> {
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  if (auto id = parse(settings.loginAppId)) return *id;
  platform::systemLog("login app id setting is not a 32-bit number; the default is used");
  return parse(AppSettings::defaults().loginAppId).value_or(0);
}

void AuthManager::pluginInitialize() {
  if (loginHelper_) return;
  statusCode_.store(kStatusLogin);
  const auto delegate = std::dynamic_pointer_cast<AGAppDelegate>(platform::Application::shared().delegate());
  const AppSettings settings = delegate ? delegate->settings() : AppSettings::fromEnvironment();
  loginAppId_ = loginAppIdOf(settings);
  loginHelper_ = SorvSdk_v2::initWithBasicInfo_v2As<LoginHelper>(kClientVersion);
  loginHelper_->setExtensionShareGroupId(kShareGroupId);
  if (!settings.loginServer.empty()) {
    if (auto server = hostAndPort(settings.loginServer)) {
      loginHelper_->setRemortServer(server->first, server->second);
    } else {
      platform::systemLog("login server setting is not host:port; the library's servers are used");
    }
  }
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
}

void AuthManager::login(const InvokedCommand& command) {
  if (!loginHelper_) pluginInitialize();
  statusCode_.store(kStatusLogin);
  const std::string* account = textArgument(command, 0);
  // Ends a login of the default slot still waiting (for a picture, say) without a callback.
  (void)loginHelper_->resetLoginProcess_v2();
  ended();
  const Json* passwordArgument = command.argument(1);
  username_ = account ? std::optional<std::string>(*account) : std::nullopt;
  callbackId_ = command.callbackId;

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
  if (code == 0) requestInFlight_ = true;
  else answer(callbackId_, false, {{"status", kStatusNotStarted}, {"info", kInfoNetwork}}, false);
}

void AuthManager::logout(const InvokedCommand& command) {
  if (!loginHelper_) pluginInitialize();
  if (const std::string* account = textArgument(command, 0)) (void)loginHelper_->clearUserLoginData_v2(*account);
}

void AuthManager::getCode(const InvokedCommand& command) {
  if (!loginHelper_) pluginInitialize();
  statusCode_.store(kStatusGetCode);
  getCodeCallbackId_ = command.callbackId;
  // Refused when no login waits for a picture; the page then hears nothing.
  if (loginHelper_->refreshPictureData_v2(receiver()) == 0) requestInFlight_ = true;
}

void AuthManager::checkCode(const InvokedCommand& command) {
  if (!loginHelper_) pluginInitialize();
  statusCode_.store(kStatusCheckCode);
  checkCodeCallbackID_ = command.callbackId;
  const std::string* code = textArgument(command, 1);
  if (!code) {
    // No text to send: answered as a wrong text, and the login goes on waiting for one.
    answer(checkCodeCallbackID_, false, {{"status", "-5"}, {"info", kInfoPictureWrong}}, true);
    return;
  }
  if (loginHelper_->checkPictureAndLogin_v2(*code, receiver()) == 0) requestInFlight_ = true;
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
  answer(callbackId_, true, object, false);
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
  answer(callbackId_, false, object, true);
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
      answer(callbackId_, false, {{"status", "-3"}, {"info", kInfoPictureNeeded}}, true);
      break;
    case kStatusGetCode:
    case kStatusGetCodeToo: {
      // A picture from the server is outside input: decoded within the platform's size bound, and
      // one that does not decode answers an empty object.
      picImage_ = platform::Image::fromData(picture);
      std::optional<std::string> data = picImage_ ? image2DataURL(*picImage_) : std::nullopt;
      std::vector<std::pair<std::string, std::string>> object;
      if (data) object.emplace_back("image", std::move(*data));
      answer(getCodeCallbackId_, true, object, false);
      break;
    }
    case kStatusCheckCode:
      answer(checkCodeCallbackID_, false, {{"status", "-5"}, {"info", kInfoPictureWrong}}, true);
      break;
    default:
      break;
  }
}

void AuthManager::answer(const std::string& callbackId, bool ok,
                         const std::vector<std::pair<std::string, std::string>>& object, bool keepCallback) {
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
  platform::PluginResult result = ok ? platform::PluginResult::ok(std::move(message))
                                     : platform::PluginResult::error(std::move(message));
  result.keepCallback = keepCallback;
  if (auto delegate = commandDelegate.lock()) delegate->sendPluginResult(result, callbackId);
}
