#pragma once
// The chat app bridge: registration with the chat app, installed tests, sending requests and
// answers (a command record on a pasteboard announced by "lumova://app/<app id>/sendreq/?" or
// ".../sendresp/?"; authorisation from system version 7 and payment in the URL alone), and taking
// the chat app's answers and requests back from the URLs this app is opened with.
//
// Process-wide state (caller's thread only, no lock): the registered app id, which is also this
// app's answer scheme, and the conversation account of the last record read from the chat app, so
// that an answer names the conversation its request came from. Every outcome is a flag or a
// missing result; nothing is shown or logged.
//
// Answers from outside are checked: an authorisation code is trusted only when the answer's
// "state" is the one this app sent with its last authorisation request (otherwise the answer is
// delivered as a failure, errCode -1, without the code); a payment answer without a numeric "ret"
// is a failure (-1); query values keep everything after their first "=".

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bridges/chat/AppCommunicateData.h"
#include "bridges/chat/LmoMessage.h"
#include "platform/net/Url.h"

namespace platform {
class Pasteboard;
}

namespace lumo {

// The receiver of what the chat app sends back. Both slots are optional: an empty one is an
// operation the receiver does not have.
struct LmoApiDelegate {
  std::function<void(const std::shared_ptr<BaseReq>& req)> onReq;
  std::function<void(const std::shared_ptr<BaseResp>& resp)> onResp;
};

class LmoApi {
 public:
  static bool registerApp(const Text& appId);
  static bool registerApp(const Text& appId, const Text& description);
  static bool isLmoAppInstalled();
  static bool isLmoAppSupportApi();
  // The chat app's page in the app store: a setting.
  static std::string getLmoAppInstallUrl();
  static void setLmoAppInstallUrl(std::string url);
  static std::string getApiVersion() { return std::string(kLmoSdkVersion); }
  static bool openLmoApp();
  static std::map<std::string, std::string> parseURLParams(const Text& query);

  static bool handleAuthOpenUrl(const platform::Url& url, const LmoApiDelegate* delegate);
  static bool handlePayOpenUrl(const platform::Url& url, const LmoApiDelegate* delegate);
  static bool handleOpenURL(const platform::Url& url, const LmoApiDelegate* delegate);

  static Text packReq(const BaseReq* req);
  static Text packResp(const BaseResp* resp);
  static bool auth(const SendAuthReq* req);
  static bool pay(const PayReq* req);
  static bool sendReq(const BaseReq* req);
  static bool sendResp(const BaseResp* resp);
  static bool safeSendReq(const BaseReq* req);

  static const Text& registeredAppId();
  static const Text& conversationAccount();
  static void resetForTesting();
};

// This app's entry on the chat app's registration pasteboard "lumo_register" (type "content": a
// binary property list, app id -> entry; other apps' entries stay).
class LrzApiRegister {
 public:
  static std::string getRegisterPasteboardName() { return "lumo_register"; }
  static std::optional<Dictionary> getRegisterDictionary(const std::shared_ptr<platform::Pasteboard>& board);
  // The bundle folder's icon file for this screen.
  static Text getIconString();
  static std::optional<Dictionary> buildAppDictionary(const Text& appId,
                                                      const std::optional<Dictionary>& oldAppDictionary);
  static bool registerApp(const Text& appId);
  static bool registerApp(const Text& appId, const Text& description);
};

}  // namespace lumo
