#pragma once
// Traffic with the maker's messenger and social-space apps through URL schemes and pasteboards:
// single sign-on through the messenger app, commands to the social-space app, how far each app
// supports this traffic (scheme levels), and their answers when the app is opened with its own
// reply scheme "vornex<appid>". Holds the app's one registered session, its delegate and the
// pending single sign-on. Main thread only.
//
// An answer to a single sign-on is taken only while one is pending, from the pasteboard (name or
// type) of that request; then nothing is pending any more. The named pasteboard that carried the
// token is cleared after reading. Dictionaries from another app are decoded strictly: only text,
// number and data values of a dictionary with text keys.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "openplatform/VornexDelegates.h"
#include "platform/net/Url.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PlistValue.h"

namespace openplatform {

inline constexpr const char* kOPEN_KEY_AUTH_PERSSION_LIST = "scope";
inline constexpr const char* kOPEN_KEY_AUTH_APPID = "app_id";
inline constexpr const char* kOPEN_KEY_AUTH_CLIENTID = "client_id";
inline constexpr const char* kOPEN_KEY_AUTH_APPNAME = "app_name";
inline constexpr const char* kOPEN_KEY_AUTH_RESPONSE_TYPE = "response_type";
inline constexpr const char* kOPEN_KEY_AUTH_OPENID = "openid";
inline constexpr const char* kOPEN_KEY_AUTH_ACCESSTOKEN = "access_token";
inline constexpr const char* kOPEN_KEY_AUTH_EXPIRE_IN = "expires_in";
inline constexpr const char* kOPEN_KEY_AUTH_SIGNATURE_KEY = "encrytoken";
inline constexpr const char* kOPEN_KEY_AUTH_USERCANCLLED = "user_cancelled";
inline constexpr const char* kOPEN_KEY_RESPONSE_DATA = "response_data";
inline constexpr const char* kNamedPasteboardType = "mvappDataType";
inline constexpr int64_t kDefaultExpiresInSeconds = 2592000;  // 30 days

// A dictionary that travels between apps: text keys, text / number / data values.
using TransferDict = std::map<std::string, platform::PlistValue, std::less<>>;

// The social-space message API and the messenger bridge's registration, reached through slots the
// app layer fills in (each optional), so this library depends on neither bridge.
struct MessageApiHooks {
  std::function<bool(const platform::Url&)> canOpenURL;
  std::function<bool(const platform::Url&, const std::shared_ptr<VornexSessionDelegate>&)> handleOpenURL;
  // Sends a message-API response (the bridge's response object) to the social-space app: the
  // bridge's code (-1 for no response, 0 sent).
  std::function<int(const std::shared_ptr<platform::Archivable>& response)> sendRespMessageToVornexApp;
  std::function<std::optional<platform::Url>(uint32_t appKind)> getVornexAppInstallUrl;
  std::function<void(const std::string& appId)> registerAppId;
  std::function<void(const std::string& messengerAppId)> registerPluginWithId;
  std::function<void(const std::string& openId)> registerOpenId;
};

class OpenApi {
 public:
  static bool registerApp(const std::string& appId);
  static void registerApp(const std::string& appId, std::weak_ptr<VornexSessionDelegate> delegate,
                          std::weak_ptr<VornexOAuth> session);
  static void unRegisterApp(const std::string& appId, const VornexSessionDelegate* delegate,
                            const VornexOAuth* session);
  static void unRegisterAppSessionDelegate(const VornexSessionDelegate* delegate);
  static void clearParam();

  static int jyVersion();
  static int morviVersion();
  static bool isMorviInstalled();
  static bool isSupportGeneralPastboard();
  static bool isMorviSupportGeneralPastboard();

  // YES when the messenger app was opened with the request; the login delegate is then pending.
  static bool authorizeWithPermission(const std::vector<std::string>& permissions,
                                      std::weak_ptr<VornexLoginDelegate> delegate, bool firstCall);
  static bool sendCommandToMorvi(const std::string& command, const TransferDict& params);
  static bool shareWithMorviWithData(const TransferDict& params);
  // Opens the social-space app on this app's reply scheme ("mmorviopensdk://mvapp/<appSchema>/"),
  // when it is installed: the system's answer.
  static bool openMorvi();

  static bool handleOpenURL(const platform::Url& url);
  static bool canHandleOpenURL(const platform::Url& url);
  static bool canParseURL(const platform::Url& url);
  static std::string getMorviInstallUrl() { return ""; }
  static std::string getSupportingMaxApiVersion() { return "10.0"; }
  static std::string getApiVersion() { return "1.1"; }

  static const std::string& appSchema();
  static bool isSignOnPending();

  static void setMessageApi(MessageApiHooks hooks);
  static const MessageApiHooks& messageApi();

  // The keyed archive of a dictionary, and its strict reading (nullopt for anything else).
  static std::optional<std::vector<uint8_t>> archiveDictionary(const TransferDict& dict);
  static std::optional<TransferDict> unarchiveDictionary(std::span<const uint8_t> archive);

  static void resetForTesting();

 private:
  static bool openJy(const TransferDict& data);
  static bool openMorviWithCommand(uint32_t command, const TransferDict& data);
  static bool openMorviWithCommandStr(const std::string& command, const TransferDict& data);
  static bool processMessage(const platform::Url& url);
  static bool canOpen(const std::string& url);
  static bool open(const std::string& url);
};

// "expires_in" as a number of seconds: a number, or a text that is a whole decimal number; nullopt
// for anything else (treated as missing).
std::optional<int64_t> expiresInSeconds(const platform::PlistValue* value);

}  // namespace openplatform
