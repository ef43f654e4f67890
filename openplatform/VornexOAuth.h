#pragma once
// The open-platform library's authorisation session: one per app id. It chooses the road (single
// sign-on through the messenger app, else the library's web page with a network watch), runs the
// login-status pre-check and the open-id lookup that ends a login, keeps token, expiry and open id
// in memory only, and tells its delegates. Main thread only; made with create() and held by
// shared_ptr (delegates and the road's objects point back at it weakly).
//
// Login delegates are held weakly, filed by login serial while their road runs and dropped once
// told. A lookup that cannot start, or an answer without an open id, ends the login with
// vornexDidNotLogin(false).

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "openplatform/VkpAPIRequest.h"
#include "openplatform/VkpLoginViewKit.h"
#include "openplatform/VornexDelegates.h"
#include "openplatform/net/APIBase.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/image/Image.h"
#include "platform/net/Reachability.h"
#include "platform/net/Url.h"

namespace openplatform {

class VornexIncrAuthLogic;
class VkpUiKit;
struct SetHeadImageDelegate;

class VornexOAuth : public APIBaseTarget,
                    public VkpAPIRequestSender,
                    public VkpLoginViewDelegate,
                    public std::enable_shared_from_this<VornexOAuth> {
 public:
  using Date = std::chrono::system_clock::time_point;
  static Date distantFuture();

  // The host the session watches during the web road and whose name is the default redirect URI.
  // Default: "vornex.example"; KUILE_OPENPLATFORM_WEB_HOST overrides it.
  static std::string publicWebHost();
  // The text whose MD5 digest is "encrytoken": token, app id, open id in that order, filled into a
  // format of 43 characters ("%@_%@_%@_" and a salt of 34 characters). The salt is a setting.
  static std::string encryTokenSalt();
  static void setEncryTokenSalt(std::optional<std::string> salt);  // nullopt: the default

  static std::shared_ptr<VornexOAuth> create(const std::optional<std::string>& appId,
                                             const std::shared_ptr<VornexSessionDelegate>& delegate);
  ~VornexOAuth() override;

  // Class-level entry points.
  static std::string sdkVerison() { return "2.3"; }
  static bool iphoneJyInstalled();
  static bool iphoneMorviInstalled();
  static bool iphoneJySupportSSOLogin();
  static bool iphoneMorviSupportSSOLogin();
  static bool HandleOpenURL(const platform::Url& url);
  static bool CanHandleOpenURL(const platform::Url& url);
  // The message API's own, unchanged: -1 (no response) and nullopt while no message API is installed.
  static int sendRespMessageToVornexApp(const std::shared_ptr<platform::Archivable>& response);
  static std::optional<platform::Url> getVornexAppInstallUrl(uint32_t appKind);

  void setSessionDelegate(const std::shared_ptr<VornexSessionDelegate>& delegate);
  std::shared_ptr<VornexSessionDelegate> sessionDelegate() const { return sessionDelegate_.lock(); }

  // Accessors.
  const std::optional<std::string>& accessToken() const { return accessToken_; }
  void setAccessToken(std::optional<std::string> t) { accessToken_ = std::move(t); }
  const std::optional<Date>& expirationDate() const { return expirationDate_; }
  void setExpirationDate(std::optional<Date> d) { expirationDate_ = d; }
  const std::optional<std::string>& openId() const { return openId_; }
  void setOpenId(std::optional<std::string> openId);
  const std::optional<std::string>& appId() const { return appId_; }
  void setAppId(std::optional<std::string> id) { appId_ = std::move(id); }
  const std::vector<std::string>& permissions() const { return permissions_; }
  void setPermissions(std::vector<std::string> p) { permissions_ = std::move(p); }
  const std::optional<std::string>& localAppId() const { return localAppId_; }
  void setLocalAppId(std::optional<std::string> id) { localAppId_ = std::move(id); }
  const std::optional<std::string>& redirectURI() const { return redirectURI_; }
  void setRedirectURI(std::optional<std::string> r) { redirectURI_ = std::move(r); }
  const std::map<std::string, std::string>& passData() const { return passData_; }
  void setPassData(std::map<std::string, std::string> d) { passData_ = std::move(d); }
  const std::optional<std::string>& encryToken() const { return encryToken_; }
  void setEncryToken(std::optional<std::string> t) { encryToken_ = std::move(t); }
  const std::optional<std::string>& userNick() const { return userNick_; }
  bool userGetUserInfo() const { return userGetUserInfo_; }
  void setUserGetUserInfo(bool v) { userGetUserInfo_ = v; }
  std::optional<std::string> encrytoken() const { return std::nullopt; }
  std::shared_ptr<VkpLoginViewKit> loginViewKit() const { return loginViewKit_; }

  bool isSessionValid() const;
  bool isOpenIdValid() const { return openId_.has_value(); }

  // Roads.
  bool authorize(const std::vector<std::string>& permissions);  // with the login-status pre-check
  bool authorize(const std::vector<std::string>& permissions, bool inSafari);
  bool authorize(const std::vector<std::string>& permissions, const std::optional<std::string>& localAppId,
                 bool inSafari);
  bool authorizeWithPermissions(std::vector<std::string> permissions, const std::optional<Params>& extraParams,
                                const std::shared_ptr<VornexLoginDelegate>& delegate, bool inSafari);
  bool authorizeWithVornexAppAuthInSafari(bool inSafari, const std::vector<std::string>& permissions,
                                          const std::optional<Params>& extraParams,
                                          const std::shared_ptr<VornexLoginDelegate>& delegate);
  bool incrAuthWithPermissions(const std::vector<std::string>& permissions);
  bool reauthorizeWithPermissions(const std::vector<std::string>& permissions);
  void logout(const std::shared_ptr<VornexSessionDelegate>& delegate);

  bool handleOpenURL(const platform::Url& url);
  bool oldCanhandleOpenURL(const platform::Url& url) const;
  std::string getOwnBaseUrl() const;

  bool userLoginStatis();
  void userLoginStatisResponse(const APIResponse& response);
  bool getOpenId(const std::string& serial);
  void getOpenIdResponse(const APIResponse& response, const std::string& serial);
  void vornexDialogLogin(const std::string& token, Date expirationDate);

  // The web road's outcome (sent by the login view kit).
  void loginViewKitDidSucceedLogin(VkpLoginViewKit& kit, const std::optional<std::string>& serial) override;
  void loginViewKitDidFail(VkpLoginViewKit& kit, const std::optional<platform::UrlError>& error,
                           const std::optional<std::string>& serial) override;

  // Update callbacks passed to the session delegate.
  void vornexDidUpdate();
  void vornexFailedUpdate(int reason);

  // The session's web API calls. Each needs a valid session and open id: else false, nothing sent.
  // The reply goes to the session delegate's slot of the same name.
  bool getUserInfo();
  bool getListAlbum();
  bool getListPhotoWithParams(const Params& params);
  bool addShareWithParams(const Params& params);
  bool uploadPicWithParams(const Params& params);
  bool addAlbumWithParams(const Params& params);
  bool addOneBlogWithParams(const Params& params);
  bool checkPageFansWithParams(const Params& params);
  bool addTopicWithParams(const Params& params);
  bool getVipInfo();
  bool getVipRichInfo();
  bool matchNickTips(const Params& params);
  bool getIntimateFriends(const Params& params);
  // The head picture. A missing picture, or one of more than 3264 x 2448 pixels, is answered at once
  // with the 65536 record (true). Otherwise the editor is shown: the installed one, else the picture
  // kit's editor window;
  // when the user confirms it calls didFinishedSetUserLocalPic, which uploads the picture (PNG up to
  // 102,400 bytes, else JPEG at quality 0.5) and returns the call's sequence number, or -1.
  using HeadPictureEditor =
      std::function<bool(VornexOAuth& session, const platform::Image& picture,
                         const std::optional<std::string>& fileName, const std::optional<std::string>& userNick)>;
  static void setHeadPictureEditor(HeadPictureEditor editor);
  bool setUserHeadpic(const std::optional<platform::Image>& picture, const std::optional<std::string>& fileName);
  // The same with the editor handed back for the caller to present (the picture kit's editor).
  bool setUserHeadpic(const std::optional<platform::Image>& picture, const std::optional<std::string>& fileName,
                      std::shared_ptr<platform::ViewController>& viewController);
  // The session as the editor's receiver.
  std::shared_ptr<SetHeadImageDelegate> headImageDelegate() const { return headImageDelegate_; }
  int32_t didFinishedSetUserLocalPic(const std::optional<platform::Image>& picture,
                                     const std::optional<std::string>& fileName);

  // The dialog page's answer, a navigation to "vornex<app id>://<iface>/success|cancel|fail?pairs":
  // refused (false) and delivered to the session delegate; any other navigation goes on (true).
  // `closeDialog` (when given) closes the dialog window first.
  bool dialogShouldStartLoad(const platform::Url& url, const std::function<void()>& closeDialog = {});

  // Raw graph requests: "format" "json", the app id and (while valid) token and open id are added;
  // the replies go to `delegate` (held weakly). The session keeps the latest one; the one it
  // replaces is cancelled, so it never calls its delegate afterwards.
  std::shared_ptr<VornexRequest> openUrl(const std::string& url, Params params, const std::string& httpMethod,
                                         const std::shared_ptr<VornexRequestDelegate>& delegate);
  std::shared_ptr<VornexRequest> requestWithParams(Params params,
                                                   const std::shared_ptr<VornexRequestDelegate>& delegate);
  std::shared_ptr<VornexRequest> requestWithMethodName(const std::string& methodName, Params params,
                                                       const std::string& httpMethod,
                                                       const std::shared_ptr<VornexRequestDelegate>& delegate);
  std::shared_ptr<VornexRequest> requestWithGraphPath(const std::string& graphPath, Params params,
                                                      const std::string& httpMethod,
                                                      const std::shared_ptr<VornexRequestDelegate>& delegate);
  std::shared_ptr<VornexRequest> request() const { return request_; }

  // The social-space dialogs (VornexOAuthDialogs.cpp): to the social-space app when it is new
  // enough, else in the library's dialog page ("local.html" of the resource bundle) in the picture
  // kit's web window. Each needs a valid session and open id; a parameter fault shows an alert;
  // a dialog page that cannot be found returns false. The answer reaches the session delegate.
  bool sendStory(const Params& params, const std::vector<std::string>& friendList);
  bool checkSendStoryParam(const Params& params, const std::vector<std::string>& friendList);
  bool sendAppInvitationWithDescription(const std::optional<std::string>& description,
                                        const std::optional<std::string>& imageURL,
                                        const std::optional<std::string>& source);
  bool sendChallenge(const std::optional<std::string>& receiver, const std::optional<std::string>& type,
                     const std::optional<std::string>& imageURL, const std::optional<std::string>& message,
                     const std::optional<std::string>& source);
  bool sendGiftRequest(const std::optional<std::string>& receiver, const std::optional<std::string>& exclude,
                       const std::optional<std::string>& specified, int64_t only,
                       const std::optional<std::string>& type, const std::optional<std::string>& title,
                       const std::optional<std::string>& message, const std::optional<std::string>& imageURL,
                       const std::optional<std::string>& source);
  // Cancels the first running call whose user data is `userData` (objects held as shared_ptr<void>
  // compare by identity, texts and whole numbers by value); false when none matches.
  bool cancel(const std::any& userData);
  // The editor is done: 0.1 s later (platform clock) the delegate may close its view controller and
  // the picture kit closes. A second call restarts the wait.
  bool didCancelled(int32_t seq);
  void onTimerCloseVkpWindow();
  std::shared_ptr<VkpUiKit> uiKit() const { return uiKit_; }

  // Forgets a filed call after clearing its target: it is cancelled and reports nothing.
  void cancelWithRequestKey(const std::string& key) override;

  // API request objects: needs a valid session and open id, a URL, the method "GET" or "POST" (any
  // letter case) and the object's consent (it must be idle). The reply reaches the object, which
  // tells `callback`.
  bool sendAPIRequest(const std::shared_ptr<VkpAPIRequest>& request,
                      const std::shared_ptr<VkpAPIRequestDelegate>& callback);
  std::shared_ptr<VkpAPIRequest> cgiRequestWithURL(const std::string& url, const std::string& method,
                                                   const Params& params,
                                                   const std::shared_ptr<VkpAPIRequestDelegate>& callback);
  void onCGIRequestDidResponse(APIResponse response);

  // "\n", "&#92;", "&#39;", "&quot;", "&lt;", "&gt;" replaced, in that order.
  static std::string stringByVkpOSDKReplacingHtmlEscapes(std::string text);

  struct ApiRow;  // one row of the API table

  // APIBaseTarget
  bool isAuthorisationSession() const override { return true; }
  bool vornexNeedPerformIncrAuth(const std::vector<std::string>& permissions) override;
  bool vornexNeedPerformReAuth();
  // Forgets a filed call; its request object (if any) drops its key and its session.
  void deleteAPIRequestBySeq(const std::string& seq) override;

  // The "encrytoken" signature, when token, app id and open id are all present.
  std::optional<std::string> encryTokenSignature() const;
  std::optional<std::string> localEncrytedToken() const { return encryTokenSignature(); }

  static std::optional<platform::Json> JSONValue(const std::optional<std::string>& text);
  static std::map<std::string, std::string> parseURLParams(std::string_view text);

  bool StartNotifyNetWork();
  void StopNotifyNetWork();
  void onTimer();
  void reachabilityChanged();

  // The session as its own login delegate (the roads it starts for the app itself).
  std::shared_ptr<VornexLoginDelegate> selfLoginDelegate() const { return selfLogin_; }
  std::size_t pendingLoginCount() const { return loginDict_.size(); }
  std::size_t runningApiCount() const { return apiRequests_.size(); }

 private:
  VornexOAuth() = default;
  void init(const std::optional<std::string>& appId, const std::shared_ptr<VornexSessionDelegate>& delegate);
  std::shared_ptr<VornexLoginDelegate> takeLogin(const std::string& serial);
  void showNetworkAlert();
  std::shared_ptr<APIBase> startCall(APIBase::Selector selector);
  void incrLogicDone(const VornexIncrAuthLogic* logic);
  std::optional<int32_t> callApi(const ApiRow& row, Params params);
  void apiReply(const ApiRow& row, APIResponse response);
  void takeNickname(const APIResponse& response);
  friend class VornexIncrAuthLogic;

  std::map<std::string, std::shared_ptr<APIBase>> apiRequests_;
  std::optional<std::string> accessToken_;
  std::optional<Date> expirationDate_;
  std::weak_ptr<VornexSessionDelegate> sessionDelegate_;
  std::optional<std::string> localAppId_;
  std::optional<std::string> openId_;
  std::optional<std::string> redirectURI_;
  std::vector<std::string> permissions_;
  std::shared_ptr<VkpLoginViewKit> loginViewKit_;
  std::optional<std::string> userNick_;
  bool userGetUserInfo_ = false;
  std::unique_ptr<platform::Reachability> reachHost_;
  std::unique_ptr<platform::TimerSource> timer_;
  std::optional<uint64_t> reachObserver_;
  std::optional<std::string> appId_;
  std::optional<std::string> appIdAsGiven_;
  std::map<std::string, std::weak_ptr<VornexLoginDelegate>> loginDict_;
  std::map<std::string, std::string> passData_;
  std::optional<std::string> encryToken_;
  std::shared_ptr<VornexLoginDelegate> selfLogin_;
  std::set<std::shared_ptr<VornexIncrAuthLogic>> incrLogics_;
  std::shared_ptr<VornexRequest> request_;
  std::shared_ptr<VkpUiKit> uiKit_;
  std::shared_ptr<VkpWebViewKitDelegate> dialogKitDelegate_;  // the session as the dialog window's delegate
  std::shared_ptr<APIBaseDelegate> uploadProgress_;           // the session as the uploads' progress receiver
  uint64_t closeTimer_ = 0;
  std::shared_ptr<SetHeadImageDelegate> headImageDelegate_;
  bool checkHeadPicture(const std::optional<platform::Image>& picture);  // generation of the pending close
  bool openDialogPage(const Params& params, const std::string& title);
  static std::shared_ptr<VkpWebViewKitDelegate> makeDialogKitDelegate(std::weak_ptr<VornexOAuth> session);

 public:
  // The picture kit, made for the app id on first use.
  std::shared_ptr<VkpUiKit> ensureUiKit();
};

// The login delegate of an incremental or repeated authorisation: turns the road's outcome into the
// session's update callbacks (1 failed, 2 cancelled, 3 no network). The session keeps it until it
// has delivered.
class VornexIncrAuthLogic : public VornexLoginDelegate {
 public:
  static std::shared_ptr<VornexIncrAuthLogic> create(const std::shared_ptr<VornexOAuth>& session,
                                                     std::optional<std::string> reportAction);
  const std::optional<std::string>& reportAction() const { return reportAction_; }

 private:
  void finish();
  std::weak_ptr<VornexOAuth> session_;
  std::optional<std::string> reportAction_;
};

}  // namespace openplatform
