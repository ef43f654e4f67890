#pragma once
// Authorisation in the library's web window, or in an external browser the page sends the user to.
// The kit loads "oauth2.0/m_authorize", watches every navigation of the page (the redirect to
// "auth://<host>" carries the token; "vornex<appid>://cancel" cancels; "auth://browser" switches to
// a browser; at most 21 counted reloads), and reports the outcome to the session by login serial.
// The browser road files a random scrambling key per serial; the browser answers through the app's
// scheme with the token scrambled under it. That answer's serial and key are checked before
// anything in it is used, and its "cb" must be a plain identifier path or nothing runs.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "openplatform/VkpWebViewKit.h"
#include "openplatform/VornexDelegates.h"

namespace openplatform {

class VkpLoginViewKit;

class VkpLoginViewDelegate {
 public:
  virtual ~VkpLoginViewDelegate() = default;
  virtual void loginViewKitDidSucceedLogin(VkpLoginViewKit& kit, const std::optional<std::string>& serial) = 0;
  // No error: the user cancelled.
  virtual void loginViewKitDidFail(VkpLoginViewKit& kit, const std::optional<platform::UrlError>& error,
                                   const std::optional<std::string>& serial) = 0;
};

class VkpLoginViewKit : public VkpWebViewKit, public VkpWebViewKitDelegate {
 public:
  using Date = std::chrono::system_clock::time_point;
  static constexpr unsigned kLoadLimit = 21;

  static std::shared_ptr<VkpLoginViewKit> create();
  static std::shared_ptr<VkpLoginViewKit> create(std::string appId, std::optional<std::string> redirectURI,
                                                 std::vector<std::string> permissions,
                                                 std::weak_ptr<VkpLoginViewDelegate> loginDelegate);

  // The host the browser's answers come back to: "vornex<appid>://<host>/...".
  static std::string callbackHost() { return "vornexopenauth"; }

  void setAuthorData(std::string appId, std::optional<std::string> redirectURI, std::vector<std::string> permissions);
  void clearData();
  void cleanUp();

  bool open() override { return openWithExtraParams(std::nullopt); }
  // Sets the four values, then opens the page.
  bool openWithAppId(std::string appId, std::optional<std::string> redirectURI, std::vector<std::string> permissions,
                     std::weak_ptr<VkpLoginViewDelegate> loginDelegate);
  bool openWithExtraParams(const std::optional<Params>& extraParams);
  bool openWithSafari() { return openWithSafariAndExtraParams(std::nullopt); }
  bool openWithSafariAndExtraParams(const std::optional<Params>& extraParams);
  static bool isNewJyBrowserInstall();
  static bool isOldJyBrowserInstall();
  std::string getOwnBaseUrl() const;
  static std::string generateUrlString(const std::string& base, const std::optional<Params>& params);
  bool canHandleOpenURL(const platform::Url& url) const;
  bool handleOpenURL(const platform::Url& url);
  void loadURL(std::string url, std::optional<std::string> title,
               std::weak_ptr<VkpWebViewKitDelegate> delegate) override;
  // Another page in the kit's window: drops token, open id and expiry; the kit stays its own delegate.
  void openWithUrl(std::string url, std::optional<std::string> title,
                   std::weak_ptr<VkpWebViewKitDelegate> delegate) override;
  void doJsFun(const std::string& script);
  // Pieces with at least two parts; the value unescaped. nullopt when the text has no pieces.
  static std::optional<std::map<std::string, std::string>> parseURLParams(std::string_view text);
  // A plain identifier path: [A-Za-z_$][A-Za-z0-9_$]* joined by single dots.
  static bool isPlainIdentifierPath(std::string_view text);

  // State of the login (read-only outside).
  bool isUseSafari() const { return isUseSafari_; }
  bool isBrowserError() const { return isBrowserError_; }
  unsigned loginCount() const { return loginCount_; }
  const std::optional<std::string>& accessToken() const { return accessToken_; }
  const std::optional<std::string>& openId() const { return openId_; }
  const std::optional<Date>& expirationDate() const { return expirationDate_; }
  const std::optional<std::string>& encryToken() const { return encryToken_; }
  const std::map<std::string, std::string>& passData() const { return passData_; }
  const std::optional<std::string>& appId() const { return appId_; }
  const std::optional<std::string>& redirectURI() const { return redirectURI_; }
  const std::optional<std::string>& serial() const { return serial_; }
  const std::optional<std::string>& errorUrl() const { return errorUrl_; }
  std::size_t pendingBrowserLogins() const { return loginDict_.size(); }
  void setSerial(std::optional<std::string> serial) { serial_ = std::move(serial); }
  void setOuterLoginDelegate(std::weak_ptr<VornexLoginDelegate> d) { outerLoginDelegate_ = std::move(d); }
  void setExtraParams(std::optional<Params> p) { extraParams_ = std::move(p); }
  void setLoginDelegate(std::weak_ptr<VkpLoginViewDelegate> d) { loginDelegate_ = std::move(d); }

  // Its own kit delegate.
  void webViewKitDidFinished(VkpWebViewKit&, const std::optional<platform::UrlError>& error) override;
  void webViewKitDidLoadWithNetworkError(VkpWebViewKit&, const platform::UrlError& error) override;
  bool webViewKitShouldStartLoad(VkpWebViewKit&, const platform::UrlRequest& request,
                                 platform::WebNavigationType type) override;

 private:
  VkpLoginViewKit() = default;
  void normaliseRedirect();
  Params baseParams(bool browser, const std::optional<Params>& extra) const;
  std::weak_ptr<VkpWebViewKitDelegate> selfDelegate();
  void closeKit();

  bool isUseSafari_ = false;
  bool isBrowserError_ = false;
  bool isUserCancel_ = false;
  unsigned loginCount_ = 0;
  std::optional<std::string> accessToken_, openId_;
  std::optional<Date> expirationDate_;
  std::optional<std::string> appId_, redirectURI_;
  std::vector<std::string> permissions_;
  std::weak_ptr<VkpLoginViewDelegate> loginDelegate_;
  std::optional<Params> extraParams_;
  std::optional<std::string> encryToken_;
  std::map<std::string, std::string> passData_;
  std::weak_ptr<VornexLoginDelegate> outerLoginDelegate_;
  std::optional<std::string> serial_;
  std::optional<std::string> errorUrl_;
  struct BrowserLogin {
    std::string tokenKey;
    std::weak_ptr<VornexLoginDelegate> outerLoginDelegate;
  };
  std::map<std::string, BrowserLogin> loginDict_;
};

}  // namespace openplatform
