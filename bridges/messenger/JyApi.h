#pragma once
// The messenger bridge's front: JyApi hands one message to the messenger by opening a URL (or to
// the web share page) and turns the URLs this app is opened with back into messages; JyApiInterface
// is the request/response interface over it that the sharing package uses.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridges/messenger/JyApiObject.h"

namespace jyapi {

// Every slot optional: an empty one is a method the receiver does not have (nothing is called).
struct JyApiInterfaceDelegate {
  std::function<void(const std::shared_ptr<JyBaseReq>&)> onReq;
  std::function<void(const std::shared_ptr<JyBaseResp>&)> onResp;
  std::function<void(const std::map<std::string, std::string>&)> isOnlineResponse;
};

class JyApi {
 public:
  static void registerReZevudivOpenId(const Text& openId);
  static void registerReZevudivAppId(const Text& appId);
  static void registerPluginWithId(const std::string& id);
  static bool checkJyApiURLMessage(const std::shared_ptr<JyApiMessage>& m);
  static int sendMessage(const std::shared_ptr<JyApiMessage>& m);
  // Requests and answers from the messenger are taken only from the configured messenger app
  // when the opener is known.
  static std::shared_ptr<JyApiMessage> handleOpenURL(const OptUrl& url,
                                                     const std::optional<std::string>& sourceApplication,
                                                     const std::optional<std::string>& annotation = std::nullopt);
  static std::shared_ptr<JyApiMessage> handleOpenURL(const OptUrl& url) { return handleOpenURL(url, std::nullopt); }
  static std::optional<std::vector<std::shared_ptr<JyApiAdItem>>> getAdItemArray();
  // The delegate must outlive the query (it is held without ownership).
  static void getJyUinOnlineStatues(const std::vector<std::string>& uins,
                                    std::weak_ptr<JyApiInterfaceDelegate> delegate);
  static bool isJyInstalled();
  static bool isJySupportMorviShare();
  static bool isJySupportApi();
  static bool isJySupportApiForWallet();
  static bool isJySupportApiForHwq();
  static std::string getJyInstallURL();
  static bool openJyApp();
  static void resetForTesting();
};

class JyApiInterface {
 public:
  static void showMessageRequestFromJy(const std::shared_ptr<JyApiObject>& o, const JyApiInterfaceDelegate* d);
  static void getMessageRequestFromJy(const JyApiInterfaceDelegate* d);
  static int SendMessageToJyRequest(const std::shared_ptr<JyApiMessage>& m) { return JyApi::sendMessage(m); }
  static int responseToGetMessageFromJy(const std::shared_ptr<JyApiMessage>& m) { return JyApi::sendMessage(m); }
  static int responseToShowMessageFromJy(const std::shared_ptr<JyApiMessage>& m) { return JyApi::sendMessage(m); }
  static bool responseToSendMessageToJy(const std::shared_ptr<JyApiObject>& o, const JyApiInterfaceDelegate* d);
  static bool handleOpenURL(const OptUrl& url, const JyApiInterfaceDelegate* d,
                            const std::optional<std::string>& sourceApplication = std::nullopt);
  static int sendMessageToJyWithReq(const std::shared_ptr<JyBaseReq>& req);
  static int sendMessageToJyMorviWithReq(const std::shared_ptr<JyBaseReq>& req);
  static int sendReq(const std::shared_ptr<JyBaseReq>& req);
  static int SendReqToMorvi(const std::shared_ptr<JyBaseReq>& req);
  static int sendGetMessageFromJyResp(const std::shared_ptr<JyBaseResp>& resp);
  static int sendShowMessageFromJyResp(const std::shared_ptr<JyBaseResp>& resp);
  static int sendResp(const std::shared_ptr<JyBaseResp>& resp);
  static bool isJyInstalled() { return JyApi::isJyInstalled(); }
  static bool isJySupportApi() { return JyApi::isJySupportApi(); }
  static bool openJy() { return JyApi::openJyApp(); }
  static std::string getJyInstallUrl() { return JyApi::getJyInstallURL(); }
  static void getJyUinOnlineStatues(const std::vector<std::string>& uins, std::weak_ptr<JyApiInterfaceDelegate> d) {
    JyApi::getJyUinOnlineStatues(uins, std::move(d));
  }
  // How the sharing package reads a send result: a chat share is handed over on 0, and on 7 (the
  // preview is fetched first and the share goes after it); a social-space share on anything but the
  // refusals 1 to 6 and -1.
  static bool shareHandedOver(int result, bool toSocialSpace) {
    if (!toSocialSpace) return result == 0 || result == 7;
    return result != -1 && (result < 1 || result > 6);
  }
};

}  // namespace jyapi
