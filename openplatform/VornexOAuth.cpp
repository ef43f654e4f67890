/*
 * Signs an app's user in and uses the resulting token, expiry and open id in later requests. A
 * login begins with the status pre-check or goes straight to authorizeWithPermissions, which tries
 * OpenApi first and falls back on the web login kit. The web road files its delegate in loginDict_
 * under a serial; the kit hands that serial back with the outcome, and if no open id came along,
 * the m_me lookup finishes the login. Running calls sit in apiRequests_ until their reply erases
 * them. Callbacks reach the session through weak pointers, so it must already be owned by a
 * shared_ptr when they are made.
 */
#include "openplatform/VornexOAuth.h"

#include <cstdlib>
#include <mutex>

#include "openplatform/ConfigManager.h"
#include "openplatform/OpenApi.h"
#include "openplatform/SetHeadImageViewController.h"
#include "openplatform/VkpDataReport.h"
#include "openplatform/VkpUiKit.h"
#include "openplatform/VnqAppidConvert.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "openplatform/net/UrlEscaping.h"
#include "openplatform/net/VkpApiTool.h"
#include "openplatform/net/VkpOpenSDKErrorUtil.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/settings/Settings.h"
#include "platform/text/Ascii.h"
#include "platform/text/Hex.h"
#include "platform/ui/AlertView.h"
#include "platform/urls/AppUrls.h"

namespace openplatform {
namespace {

constexpr const char* kDefaultSalt = "vornex.openplatform.signature.salt";  // 34 characters
// Keeps the count stated in the header true at compile time: nine characters of "%@_%@_%@_" plus
// these 34 make the 43 of the format.
static_assert(std::char_traits<char>::length(kDefaultSalt) == 34);

// A function-local static is built on first use, so the salt can be set or read from other static
// initialisers. An empty slot stands for the default salt.
std::optional<std::string>& saltSlot() {
  static std::optional<std::string> s;
  return s;
}

void alert(const char* title, const char* message) {
  platform::AlertView::create(std::string(title), std::string(message), {}, std::string("我知道啦"))->show();
}

// The text form of a JSON value as the pre-check compares it: texts as they are, whole numbers
// in decimal.
std::optional<std::string> textForm(const platform::Json* v) {
  if (!v) return std::nullopt;
  if (auto* s = v->asString()) return *s;
  // A number and a text compare alike after this: "ret":0 and "ret":"0" both become "0". Other
  // kinds of value give nullopt, which never equals "0".
  if (auto i = jsonInteger(v)) return std::to_string(*i);
  return std::nullopt;
}

// Each search starts again from the front, so a match formed by joining the two sides of an erased
// piece goes too: removing "ab" from "aabb" leaves nothing. The piece must not be empty, because
// an empty one is found every time and the loop would not end.
std::string removeAll(std::string text, std::string_view what) {
  for (size_t p; (p = text.find(what)) != std::string::npos;) text.erase(p, what.size());
  return text;
}

// The text inside "callback( ... );": from index 10 up to 3 before the end.
std::string unwrapCallback(const std::string& text) {
  // "callback( " takes 10 characters and " );" takes 3. A reply of 20 characters, callback(
  // {"a":1} );, therefore yields the 7 characters from index 10. The size test keeps size() - 13
  // from wrapping below zero; text that is shorter or has no such prefix comes back unchanged.
  if (text.rfind("callback", 0) != 0 || text.size() < 13) return text;
  return text.substr(10, text.size() - 13);
}

std::string apiHost() { return OpenPlatformSettings::current().mobileApiHost; }

}  // namespace

// The cast matters because the clock's tick differs between platforms. With 64-bit nanoseconds,
// the finest in common use, the range ends in 2262, so the year 2200 still fits.
VornexOAuth::Date VornexOAuth::distantFuture() {
  // 1 January 2200: far beyond any token, and inside the clock's range.
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(7258118400LL)));
}

std::string VornexOAuth::publicWebHost() {
  return platform::setting("KUILE_OPENPLATFORM_WEB_HOST").value_or("vornex.example");
}

std::string VornexOAuth::encryTokenSalt() { return saltSlot().value_or(kDefaultSalt); }
// The salt is shared by every session in the process. encryTokenSignature reads it at each call,
// so a change takes effect with the next signature.
void VornexOAuth::setEncryTokenSalt(std::optional<std::string> salt) { saltSlot() = std::move(salt); }

// Wires up the helper delegates first and runs init last. The session owns these delegates and
// they own their closures, so the closures capture a weak pointer; a shared one would form a cycle
// and the session would never be destroyed.
std::shared_ptr<VornexOAuth> VornexOAuth::create(const std::optional<std::string>& appId,
                                                 const std::shared_ptr<VornexSessionDelegate>& delegate) {
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<VornexOAuth> s(new VornexOAuth());
  std::weak_ptr<VornexOAuth> weak = s;
  s->selfLogin_ = std::make_shared<VornexLoginDelegate>();
  s->selfLogin_->vornexDidLogin = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->sessionDelegate(); d && d->vornexDidLogin) d->vornexDidLogin();
    // Runs after the app's delegate has been told, and reads the open id afresh. If the delegate
    // logged out in its callback, no account is reported.
    if (self->openId_ && !self->openId_->empty()) VkpDataReport::kwdSetAccount(*self->openId_);
  };
  s->selfLogin_->vornexDidNotLogin = [weak](bool cancelled) {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->sessionDelegate(); d && d->vornexDidNotLogin) d->vornexDidNotLogin(cancelled);
  };
  s->selfLogin_->vornexDidNotNetWork = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->sessionDelegate(); d && d->vornexDidNotNetWork) d->vornexDidNotNetWork();
  };
  s->uploadProgress_ = std::make_shared<APIBaseDelegate>();
  // Passes upload progress on with the call's own user data, which lets the app tell several
  // uploads apart.
  s->uploadProgress_->apiBaseDidSendBodyData = [weak](APIBase& call, int32_t written, int32_t total, int32_t expected) {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->sessionDelegate(); d && d->didSendBodyData)
      d->didSendBodyData(*self, written, total, expected, call.userData());
  };
  s->dialogKitDelegate_ = makeDialogKitDelegate(weak);
  s->headImageDelegate_ = std::make_shared<SetHeadImageDelegate>();
  s->headImageDelegate_->didFinishedSetUserLocalPic =
      [weak](SetHeadImageViewController&, const platform::Image& picture, const std::string& fileName) -> int32_t {
    auto self = weak.lock();
    // With the session gone there is no upload, so the editor gets the same -1 that stands for a
    // call that was not made.
    return self ? self->didFinishedSetUserLocalPic(picture, fileName) : -1;
  };
  s->headImageDelegate_->didCancelled = [weak](int32_t seq) {
    auto self = weak.lock();
    return self ? self->didCancelled(seq) : false;
  };
  // Must come after the shared_ptr exists, since init calls weak_from_this(). If init refuses the
  // app id, create() still returns a session, but one without an app id, and the web road then
  // returns false.
  s->init(appId, delegate);
  return s;
}

void VornexOAuth::init(const std::optional<std::string>& appId,
                       const std::shared_ptr<VornexSessionDelegate>& delegate) {
  VnqAppidConvert convert;
  if (!convert.InitWithAppId(appId)) return;
  // From here on appId_ is the converted id, used in schemes, signatures and requests. The id as
  // the caller gave it is kept apart in appIdAsGiven_.
  appId_ = convert.GetConnectionAppId();
  if (!appId_) return;
  appIdAsGiven_ = appId;
  // Needs appId_ to be set already, because setSessionDelegate registers the app only when there
  // is one. It does so only for a non-null delegate, which is why the next line registers the app
  // itself when none was given.
  setSessionDelegate(delegate);
  if (!delegate) OpenApi::registerApp(*appId_, {}, weak_from_this());
  redirectURI_ = publicWebHost();
  userGetUserInfo_ = true;
  const auto& hooks = OpenApi::messageApi();
  if (hooks.registerAppId) hooks.registerAppId(*appId_);
  if (hooks.registerPluginWithId) {
    if (auto ruz = convert.GetRUzAppId()) hooks.registerPluginWithId(*ruz);
  }
  // The configuration is keyed by the id as given, not the converted one, and the id has to be in
  // place before the request goes out.
  ConfigManager::GetInstance().setAppid(appId);
  ConfigManager::GetInstance().requestConfig();
  VkpDataReport::kwdStart(*appId);
}

// Stops the network watch by hand and unregisters with the raw pointer, because by the time a
// destructor runs weak_from_this() can no longer be locked.
VornexOAuth::~VornexOAuth() {
  if (timer_) timer_->cancel();
  if (reachObserver_) platform::NotificationCenter::defaultCenter().removeObserver(*reachObserver_);
  OpenApi::unRegisterApp(appId_.value_or(""), nullptr, this);
}

void VornexOAuth::setSessionDelegate(const std::shared_ptr<VornexSessionDelegate>& delegate) {
  if (delegate) {
    sessionDelegate_ = delegate;
    if (appId_) OpenApi::registerApp(*appId_, delegate, weak_from_this());
  } else {
    // The temporary shared_ptr from lock() lives until the call returns, so the raw pointer stays
    // valid throughout it. It is null if the delegate has already died.
    OpenApi::unRegisterAppSessionDelegate(sessionDelegate_.lock().get());
    sessionDelegate_.reset();
  }
}

// Besides storing the id, hands it to the message API when that is installed. Clearing the id with
// nullopt makes no such call.
void VornexOAuth::setOpenId(std::optional<std::string> openId) {
  openId_ = std::move(openId);
  if (openId_) {
    if (const auto& hooks = OpenApi::messageApi(); hooks.registerOpenId) hooks.registerOpenId(*openId_);
  }
}

bool VornexOAuth::iphoneJyInstalled() { return OpenApi::jyVersion() > 0; }
bool VornexOAuth::iphoneMorviInstalled() { return OpenApi::morviVersion() > 0; }
// The version needed depends on the system: at least 2 below system 7.0, at least 3 from 7.0 on.
// Version 2 thus passes on 6.1 and fails on 7.0.
bool VornexOAuth::iphoneJySupportSSOLogin() {
  return VkpApiTool::systemVersion() < 7.0f ? OpenApi::jyVersion() > 1 : OpenApi::jyVersion() > 2;
}
// Same scheme with higher limits: at least 3 below system 7.0 and at least 5 from there on, so
// version 4 passes on 6.1 only.
bool VornexOAuth::iphoneMorviSupportSSOLogin() {
  return VkpApiTool::systemVersion() < 7.0f ? OpenApi::morviVersion() > 2 : OpenApi::morviVersion() > 4;
}
bool VornexOAuth::HandleOpenURL(const platform::Url& url) { return OpenApi::handleOpenURL(url); }
bool VornexOAuth::CanHandleOpenURL(const platform::Url& url) {
  const auto& hooks = OpenApi::messageApi();
  // The message API is asked first; OpenApi is consulted only when that hook is absent or
  // declines.
  return (hooks.canOpenURL && hooks.canOpenURL(url)) || OpenApi::canHandleOpenURL(url);
}

int VornexOAuth::sendRespMessageToVornexApp(const std::shared_ptr<platform::Archivable>& response) {
  const auto& hooks = OpenApi::messageApi();
  return hooks.sendRespMessageToVornexApp ? hooks.sendRespMessageToVornexApp(response) : -1;
}

std::optional<platform::Url> VornexOAuth::getVornexAppInstallUrl(uint32_t appKind) {
  const auto& hooks = OpenApi::messageApi();
  return hooks.getVornexAppInstallUrl ? hooks.getVornexAppInstallUrl(appKind) : std::nullopt;
}

// A token without an expiry date counts as invalid, and so does one expiring at this very instant.
// Callers rely on a true result to dereference accessToken_ without a further test.
bool VornexOAuth::isSessionValid() const {
  return accessToken_ && expirationDate_ && *expirationDate_ > std::chrono::system_clock::now();
}

// Only starts the pre-check, so true means the request was made, not that anyone is logged in. The
// permissions are stored because userLoginStatisResponse needs them later, if it has to start the
// real login.
bool VornexOAuth::authorize(const std::vector<std::string>& permissions) {
  localAppId_.reset();
  permissions_ = permissions;
  userNick_.reset();
  userLoginStatis();
  return true;
}

bool VornexOAuth::authorize(const std::vector<std::string>& permissions, bool inSafari) {
  return authorize(permissions, std::nullopt, inSafari);
}

// The last argument is accepted but has no effect: the road is chosen by authorizeWithPermissions,
// which is passed false in its place.
bool VornexOAuth::authorize(const std::vector<std::string>& permissions, const std::optional<std::string>& localAppId,
                            bool) {
  localAppId_ = localAppId;
  // userLoginStatisResponse passes permissions_ itself in here. That makes this a self-assignment,
  // which a vector's copy assignment leaves intact.
  permissions_ = permissions;
  userNick_.reset();
  return authorizeWithPermissions(permissions_, std::nullopt, selfLogin_, false);
}

// Takes the permissions by value so that the delegate may replace them before either road sees
// them. True means a road was started; the outcome reaches the delegate later.
bool VornexOAuth::authorizeWithPermissions(std::vector<std::string> permissions,
                                           const std::optional<Params>& extraParams,
                                           const std::shared_ptr<VornexLoginDelegate>& delegate, bool inSafari) {
  if (delegate && delegate->getAuthorizedPermissions) {
    // The delegate gets a pointer to the caller's parameters, or null when there are none. It
    // points into this call's argument, so it must not be kept.
    if (auto replaced = delegate->getAuthorizedPermissions(permissions, extraParams ? &*extraParams : nullptr)) {
      permissions = std::move(*replaced);
    }
  }
  const auto& policy = ConfigManager::GetInstance().config();
  if (auto it = policy.find("CommonSSOMorviSchema"); it != policy.end() && it->second.string()) {
    if (auto u = platform::Url::parse(*it->second.string() + "://sdk")) platform::AppUrls::canOpenURL(*u);
  }
  if (OpenApi::authorizeWithPermission(permissions, delegate, true)) {
    VkpDataReport::reportData(0, std::string("10786"), appId_, std::nullopt);
    return true;
  }
  // The app road has declined, so the pending report action is cleared. An incremental login
  // created with "10788" therefore reports it only when the app road carried the login.
  if (delegate && delegate->setReportAction) delegate->setReportAction(std::nullopt);
  return authorizeWithVornexAppAuthInSafari(inSafari, permissions, extraParams, delegate);
}

// Checks its conditions in order (app id, registered URL scheme, network) and only then touches
// the login kit, so a refused attempt leaves the kit's data and loginDict_ as they were.
bool VornexOAuth::authorizeWithVornexAppAuthInSafari(bool, const std::vector<std::string>& permissions,
                                                     const std::optional<Params>& extraParams,
                                                     const std::shared_ptr<VornexLoginDelegate>& delegate) {
  if (!appId_) return false;
  // The answer returns to the app through its own URL scheme, for instance "vornex1234" for app id
  // 1234. Without that scheme in the app's property list the login could not come back.
  if (!VkpApiTool::isRegistSchemeInfoPlistFile("vornex" + *appId_)) {
    alert("配置错误", "应用工程配置错误，scheme没有配置，请参考SDK使用文档");
    return false;
  }
  if (!StartNotifyNetWork()) {
    if (delegate && delegate->vornexDidNotNetWork) delegate->vornexDidNotNetWork();
    return false;
  }
  std::weak_ptr<VkpLoginViewDelegate> me = std::static_pointer_cast<VkpLoginViewDelegate>(shared_from_this());
  if (!loginViewKit_) {
    loginViewKit_ = VkpLoginViewKit::create(*appId_, redirectURI_, permissions, me);
  } else {
    // The kit is reused between logins, so the previous one's data is cleared before the new data
    // goes in.
    loginViewKit_->clearData();
    loginViewKit_->setAuthorData(*appId_, redirectURI_, permissions);
  }
  // The kit returns this serial with its outcome, and it keys loginDict_. It has to be a non-zero
  // decimal number, because getOpenId refuses anything else.
  const std::string serial = std::to_string(APIBase::getApiBaseSeq());
  loginViewKit_->setSerial(serial);
  loginViewKit_->setOuterLoginDelegate(delegate);
  loginViewKit_->setExtraParams(extraParams);
  const bool opened = loginViewKit_->openWithExtraParams(extraParams);
  // Filed only once the window has opened, so a failed start leaves no entry behind. An outcome
  // whose serial is not filed is dropped. The entry is weak: the delegate's owner must keep it
  // alive, as the session does with selfLogin_ and incrLogics_.
  if (opened && delegate) loginDict_[serial] = delegate;
  return opened;
}

bool VornexOAuth::StartNotifyNetWork() {
  // Ends a watch left from an earlier login, so that there is never more than one timer or
  // observer.
  StopNotifyNetWork();
  reachHost_ = platform::Reachability::withHostName(publicWebHost());
  if (!reachHost_ || reachHost_->currentReachabilityStatus() == platform::NetworkStatus::NotReachable) {
    if (auto d = sessionDelegate(); d && d->vornexDidNotNetWork) d->vornexDidNotNetWork();
    return false;
  }
  timer_ = std::make_unique<platform::TimerSource>();
  std::weak_ptr<VornexOAuth> weak = weak_from_this();
  timer_->setEventHandler([weak] {
    if (auto s = weak.lock()) s->onTimer();
  });
  // First fires after one second, then once every second until StopNotifyNetWork.
  timer_->setTimer(std::chrono::seconds(1), std::chrono::seconds(1));
  timer_->resume();
  reachObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kReachabilityChangedNotification, nullptr, [weak](const platform::Notification&) {
        auto s = weak.lock();
        if (!s) return;
        // Moves the work to the main queue, where the session has to be used. reachabilityChanged
        // may remove this very observer, and this way it does so after the notification has been
        // delivered. The session is locked again because it can go away before the block runs.
        platform::DispatchQueue::main()->async([weak] {
          if (auto self = weak.lock()) self->reachabilityChanged();
        });
      });
  return reachHost_->startNotifier();
}

// May be called at any time, even twice or before a start, since each part is tested first. The
// reachability object itself is kept; the next start replaces it.
void VornexOAuth::StopNotifyNetWork() {
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  if (reachObserver_) {
    platform::NotificationCenter::defaultCenter().removeObserver(*reachObserver_);
    reachObserver_.reset();
  }
  if (reachHost_) reachHost_->stopNotifier();
}

void VornexOAuth::showNetworkAlert() { alert("网络错误", "网络连接不可用。"); }

void VornexOAuth::onTimer() {
  if (reachHost_ && reachHost_->currentReachabilityStatus() == platform::NetworkStatus::NotReachable) {
    showNetworkAlert();
  }
}

void VornexOAuth::reachabilityChanged() {
  // An empty timer_ marks the watch as stopped, so a block queued before the stop does nothing
  // here.
  if (!reachHost_ || !timer_) return;
  if (reachHost_->currentReachabilityStatus() == platform::NetworkStatus::NotReachable) {
    // Stopping first means the one-second timer cannot raise the same alert again.
    StopNotifyNetWork();
    showNetworkAlert();
  }
}

// Hands out a waiting delegate and forgets it in one step, so a login is told at most once and the
// delegate may start a new login from its callback. The result is null for an unknown serial and
// for a delegate that has died.
std::shared_ptr<VornexLoginDelegate> VornexOAuth::takeLogin(const std::string& serial) {
  auto it = loginDict_.find(serial);
  if (it == loginDict_.end()) return nullptr;
  auto d = it->second.lock();
  loginDict_.erase(it);
  return d;
}

void VornexOAuth::loginViewKitDidSucceedLogin(VkpLoginViewKit& kit, const std::optional<std::string>& serial) {
  StopNotifyNetWork();
  // Outcomes from another kit or for a serial no longer filed are ignored, which keeps a late
  // answer from overwriting the current token.
  if (!serial || &kit != loginViewKit_.get() || !loginDict_.count(*serial)) return;
  accessToken_ = kit.accessToken();
  expirationDate_ = kit.expirationDate();
  encryToken_ = kit.encryToken();
  passData_ = kit.passData();
  // With an open id from the kit the login ends here. Otherwise the entry stays in loginDict_
  // while getOpenId looks the id up; that lookup needs the token and expiry stored just above.
  if (kit.openId() && !kit.openId()->empty()) {
    setOpenId(kit.openId());
    auto d = takeLogin(*serial);
    if (d && d->vornexDidLogin) d->vornexDidLogin();
    return;
  }
  getOpenId(*serial);
}

void VornexOAuth::loginViewKitDidFail(VkpLoginViewKit& kit, const std::optional<platform::UrlError>& error,
                                      const std::optional<std::string>& serial) {
  StopNotifyNetWork();
  if (!serial || !loginDict_.count(*serial)) return;
  // The entry is removed before the kit is compared, so a failure from a kit that is no longer
  // current still clears its entry, without telling the delegate.
  auto d = takeLogin(*serial);
  if (&kit != loginViewKit_.get() || !d) return;
  if (error && error->code == platform::UrlError::NotConnectedToInternet) {
    if (d->vornexDidNotNetWork) {
      d->vornexDidNotNetWork();
      showNetworkAlert();
    }
    return;
  }
  // A failure without an error is taken as the user's cancelling: no error gives true, a timeout
  // error gives false.
  if (d->vornexDidNotLogin) d->vornexDidNotLogin(!error.has_value());
}

// For token T, app id 1 and open id O the digested text is "T_1_O_" followed by the salt. Expiry
// is not looked at, so an expired token still yields a signature.
std::optional<std::string> VornexOAuth::encryTokenSignature() const {
  if (!accessToken_ || !appId_ || !openId_) return std::nullopt;
  const std::string text = *accessToken_ + "_" + *appId_ + "_" + *openId_ + "_" + encryTokenSalt();
  const auto digest = platform::md5(text);
  return platform::hexString(std::span<const uint8_t>(digest.data(), digest.size()));
}

std::shared_ptr<APIBase> VornexOAuth::startCall(APIBase::Selector selector) {
  auto call = std::make_shared<APIBase>(shared_from_this(), std::move(selector), "GET");
  // The map holds the call while it runs. Its key is the sequence number as decimal text, the same
  // form the reply handlers build to erase it.
  apiRequests_[std::to_string(call->seq())] = call;
  return call;
}

// Token and open id are sent only while the session is valid, whereas the signature goes along
// whenever its three parts exist. The result is always true; the answer arrives in
// userLoginStatisResponse.
bool VornexOAuth::userLoginStatis() {
  Params p;
  p.set("oauth_consumer_key", appId_.value_or(""));
  const bool valid = isSessionValid();
  if (valid) p.set("access_token", *accessToken_);
  if (valid && openId_) p.set("openid", *openId_);
  if (auto sig = encryTokenSignature()) p.set("encrytoken", *sig);
  std::weak_ptr<VornexOAuth> weak = weak_from_this();
  auto call = std::make_shared<APIBase>(
      shared_from_this(),
      [weak](const APIResponse& r) {
        if (auto s = weak.lock()) s->userLoginStatisResponse(r);
      },
      "GET");
  call->openUrl(apiHost() + "/user/user_login_statis", accessToken_, std::nullopt, appId_, std::move(p));
  apiRequests_[std::to_string(call->seq())] = call;
  return true;
}

void VornexOAuth::userLoginStatisResponse(const APIResponse& response) {
  apiRequests_.erase(std::to_string(response.seq));
  // Peels the script wrapper off the JSON: _Callback({"ret":0}); becomes {"ret":0}. Every
  // occurrence is removed, inside string values as well.
  std::string text = removeAll(removeAll(response.message.value_or(""), "_Callback("), ");");
  auto json = platform::Json::tryParse(text);
  if (!json) return;
  // A "ret" of 0 ends the login at once, without opening any road. Any other value, or none, leads
  // to the real login below with the stored permissions.
  if (textForm(json->find("ret")) == "0") {
    selfLogin_->vornexDidLogin();
    return;
  }
  authorize(permissions_, true);
}

bool VornexOAuth::getOpenId(const std::string& serial) {
  int64_t n = 0;
  // The character test comes first because atoll would accept trailing letters. "17" passes, while
  // an empty text, "0", "-" and "17a" do not. The number itself serves only for the non-zero test.
  const bool numeric = !serial.empty() && serial.find_first_not_of("-0123456789") == std::string::npos &&
                       (n = std::atoll(serial.c_str())) != 0;
  if (!isSessionValid() || !numeric) {
    // The lookup cannot run: the login ends here instead of waiting for ever.
    auto d = takeLogin(serial);
    if (d && d->vornexDidNotLogin) d->vornexDidNotLogin(false);
    return true;
  }
  if (!userGetUserInfo_) {
    auto d = takeLogin(serial);
    if (d && d->vornexDidNotLogin) d->vornexDidNotLogin(false);
    return true;
  }
  Params p;
  p.set("format", "json");
  p.set("oauth_consumer_key", appId_.value_or(""));
  p.set("access_token", *accessToken_);
  // An open id from an earlier login may still be present; it is sent along, and the reply's id
  // then replaces it.
  if (openId_) p.set("openid", *openId_);
  std::weak_ptr<VornexOAuth> weak = weak_from_this();
  auto call = std::make_shared<APIBase>(
      shared_from_this(),
      [weak, serial](const APIResponse& r) {
        if (auto s = weak.lock()) s->getOpenIdResponse(r, serial);
      },
      "GET");
  call->openUrl(apiHost() + "/oauth2.0/m_me", accessToken_, std::nullopt, appId_, std::move(p));
  apiRequests_[std::to_string(call->seq())] = call;
  return true;
}

void VornexOAuth::getOpenIdResponse(const APIResponse& response, const std::string& serial) {
  apiRequests_.erase(std::to_string(response.seq));
  std::optional<platform::Json> json = response.jsonResponse;
  // Falls back on the raw text when the reply was not already parsed into an object, because this
  // address may answer with JSON inside a callback( ) wrapper.
  if (!json || !json->isObject()) json = platform::Json::tryParse(unwrapCallback(response.message.value_or("")));
  // Taken before the answer is judged, so the entry leaves loginDict_ on success and on failure
  // alike.
  auto d = takeLogin(serial);
  if (!json || !json->isObject()) {
    if (d && d->vornexDidNotLogin) d->vornexDidNotLogin(false);
    return;
  }
  const platform::Json* openid = json->find("openid");
  if (openid && openid->asString() && !openid->asString()->empty()) {
    // Stored before the delegate is told, since the session's own login delegate reads openId_ in
    // its callback to report the account. The id is kept even if the delegate has gone.
    openId_ = *openid->asString();
    if (d && d->vornexDidLogin) d->vornexDidLogin();
  } else if (d && d->vornexDidNotLogin) {
    d->vornexDidNotLogin(false);
  }
}

// Finishes a login whose token came from outside the kit. There is no serial and no loginDict_
// entry; the session delegate is told directly.
void VornexOAuth::vornexDialogLogin(const std::string& token, Date expirationDate) {
  accessToken_ = token;
  expirationDate_ = expirationDate;
  Params p;
  p.set("access_token", token);
  std::weak_ptr<VornexOAuth> weak = weak_from_this();
  auto call = std::make_shared<APIBase>(
      shared_from_this(),
      [weak](const APIResponse& r) {
        auto s = weak.lock();
        if (!s) return;
        s->apiRequests_.erase(std::to_string(r.seq));
        auto json = r.jsonResponse;
        if (!json || !json->isObject()) json = platform::Json::tryParse(unwrapCallback(r.message.value_or("")));
        // Looked up when the reply arrives, so a delegate set while the call was running is the
        // one that hears the result.
        auto d = s->sessionDelegate();
        const platform::Json* openid = json && json->isObject() ? json->find("openid") : nullptr;
        if (openid && openid->asString() && !openid->asString()->empty()) {
          s->openId_ = *openid->asString();
          if (d && d->vornexDidLogin) d->vornexDidLogin();
        } else if (d && d->vornexDidNotLogin) {
          d->vornexDidNotLogin(false);
        }
      },
      "GET");
  call->openUrl(apiHost() + "/oauth2.0/m_me", std::nullopt, std::nullopt, std::nullopt, std::move(p));
  apiRequests_[std::to_string(call->seq())] = call;
}

// Returns false to stop the page from loading the app's own scheme, and true to let any other
// address through. The answer is read from the host (which dialog), the path (how it ended) and
// the query (its data).
bool VornexOAuth::dialogShouldStartLoad(const platform::Url& url, const std::function<void()>& closeDialog) {
  if (url.scheme() != platform::lowercased("vornex" + appId_.value_or(""))) return true;
  // Closes the window before the answer is examined, so that one with an unknown path or no
  // receiver still closes it.
  if (closeDialog) closeDialog();
  // The host as written: the page names its dialog in mixed case ("SendStory").
  const std::string& text = url.absoluteString();
  const auto start = text.find("://");
  if (start == std::string::npos) return false;
  const std::string host = text.substr(start + 3, text.find_first_of("/?#", start + 3) - (start + 3));
  auto d = sessionDelegate();
  // A delegate without the general slot can still take a "SendStory" answer; for any other dialog
  // there would be nobody to tell.
  if (host.empty() || !d || (!d->responseDidReceived && host != "SendStory")) return false;
  int32_t code;
  if (url.path() == "/success") code = 0;
  else if (url.path() == "/cancel") code = 2;
  else if (url.path() == "/fail") code = 12;
  else return false;
  APIResponse r = VkpOpenSDKErrorUtil::apiResponseFromErrorCode(code);
  r.retCode = code == 2 ? 1 : 0;
  r.detailRetCode = code;
  platform::Json::Object pairs;
  std::string_view query = url.query() ? std::string_view(*url.query()) : std::string_view();
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = piece.find('=');
    // Only pieces with exactly one equals sign count. "a=1&b&c=2=3&d=%20" yields a as "1" and d as
    // a space. Names are not unescaped, a value that cannot be unescaped is left out, and a
    // repeated name keeps its last value.
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) continue;
    if (auto value = percentUnescape(piece.substr(eq + 1)))
      pairs[std::string(piece.substr(0, eq))] = platform::Json(*value);
  }
  r.jsonResponse = platform::Json(std::move(pairs));
  // "SendStory" prefers its own slot and falls back on the general one when the delegate has not
  // filled it.
  if (host == "SendStory" && d->sendStoryResponse) {
    d->sendStoryResponse(r);
  } else if (d->responseDidReceived) {
    d->responseDidReceived(r, host);
  }
  return false;
}

std::shared_ptr<VornexRequest> VornexOAuth::openUrl(const std::string& url, Params params,
                                                    const std::string& httpMethod,
                                                    const std::shared_ptr<VornexRequestDelegate>& delegate) {
  params.set("format", "json");
  params.set("oauth_consumer_key", appId_.value_or(""));
  if (isSessionValid()) {
    params.set("access_token", *accessToken_);
    if (openId_) params.set("openid", *openId_);
  }
  if (request_) request_->cancel();
  request_ = VornexRequest::getRequestWithParams(params, httpMethod, delegate, url);
  // The local copy keeps this request alive and makes it the one returned, even if connecting
  // leads to another openUrl call that replaces request_.
  auto request = request_;
  request->connect();
  return request;
}

std::shared_ptr<VornexRequest> VornexOAuth::requestWithParams(Params params,
                                                              const std::shared_ptr<VornexRequestDelegate>& delegate) {
  const std::string* method = params.text("method");
  if (!method) return nullptr;
  // Copied before the removal, because the pointer refers to text held inside params and would
  // dangle once the entry is gone.
  const std::string name = *method;
  params.remove("method");
  return requestWithMethodName(name, std::move(params), "GET", delegate);
}

std::shared_ptr<VornexRequest> VornexOAuth::requestWithMethodName(
    const std::string& methodName, Params params, const std::string& httpMethod,
    const std::shared_ptr<VornexRequestDelegate>& delegate) {
  return openUrl(apiHost() + "/" + methodName, std::move(params), httpMethod, delegate);
}

std::shared_ptr<VornexRequest> VornexOAuth::requestWithGraphPath(
    const std::string& graphPath, Params params, const std::string& httpMethod,
    const std::shared_ptr<VornexRequestDelegate>& delegate) {
  // Graph paths differ from method names only in the extra "/oauth2.0/" segment after the host.
  return openUrl(apiHost() + "/oauth2.0/" + graphPath, std::move(params), httpMethod, delegate);
}

bool VornexOAuth::incrAuthWithPermissions(const std::vector<std::string>& permissions) {
  if (permissions.empty() || !accessToken_) return false;
  auto logic = VornexIncrAuthLogic::create(shared_from_this(), std::string("10788"));
  // The roads hold login delegates weakly, so without this entry the logic object would die on
  // return and no update callback would come.
  incrLogics_.insert(logic);
  // These extras travel on the web road only; the app road is given just the permissions and the
  // delegate.
  Params extra;
  extra.set("isadd", "1");
  extra.set("access_token", *accessToken_);
  const bool started = authorizeWithPermissions(permissions, extra, logic, false);
  // If the network check failed, the logic has already told the session and removed itself.
  // Erasing by value then finds nothing and does no harm.
  if (!started) incrLogics_.erase(logic);
  return started;
}

// Unlike the incremental road this needs no token, replaces the stored permissions and sends no
// extra parameters. Its logic starts without a report action.
bool VornexOAuth::reauthorizeWithPermissions(const std::vector<std::string>& permissions) {
  permissions_ = permissions;
  userNick_.reset();
  auto logic = VornexIncrAuthLogic::create(shared_from_this(), std::nullopt);
  incrLogics_.insert(logic);
  const bool started = authorizeWithPermissions(permissions, std::nullopt, logic, false);
  if (!started) incrLogics_.erase(logic);
  return started;
}

// Called by a logic object from inside one of its own callbacks, so the set's reference must not
// be the last one when it is erased. The loop returns right after the erase because the iterator
// is then invalid.
void VornexOAuth::incrLogicDone(const VornexIncrAuthLogic* logic) {
  for (auto it = incrLogics_.begin(); it != incrLogics_.end(); ++it) {
    if (it->get() == logic) {
      // Dropped from the loop, so the object finishes the call it is in.
      platform::DispatchQueue::main()->async([keep = *it] {});
      incrLogics_.erase(it);
      return;
    }
  }
}

void VornexOAuth::logout(const std::shared_ptr<VornexSessionDelegate>& delegate) {
  // The state is cleared before anyone is told, so a delegate that checks the session in its
  // callback already finds it invalid. The delegate passed in is used only when the session's own
  // cannot take the message.
  accessToken_.reset();
  openId_.reset();
  expirationDate_.reset();
  permissions_.clear();
  if (auto d = sessionDelegate(); d && d->vornexDidLogout) {
    d->vornexDidLogout();
  } else if (delegate && delegate->vornexDidLogout) {
    delegate->vornexDidLogout();
  }
}

bool VornexOAuth::handleOpenURL(const platform::Url& url) {
  // The login kit gets the first chance, since the address may be the answer to a login it opened.
  // Only what it declines goes to the message API.
  if (loginViewKit_ && loginViewKit_->handleOpenURL(url)) return true;
  const auto& hooks = OpenApi::messageApi();
  return hooks.handleOpenURL ? hooks.handleOpenURL(url, sessionDelegate()) : false;
}

bool VornexOAuth::oldCanhandleOpenURL(const platform::Url& url) const {
  return loginViewKit_ && loginViewKit_->canHandleOpenURL(url);
}

std::string VornexOAuth::getOwnBaseUrl() const {
  return "vornex" + appId_.value_or("") + "://" + redirectURI_.value_or("");
}

void VornexOAuth::vornexDidUpdate() {
  if (auto d = sessionDelegate(); d && d->vornexDidUpdate) d->vornexDidUpdate(*this);
}

void VornexOAuth::vornexFailedUpdate(int reason) {
  if (auto d = sessionDelegate(); d && d->vornexFailedUpdate) d->vornexFailedUpdate(reason);
}

bool VornexOAuth::vornexNeedPerformIncrAuth(const std::vector<std::string>& permissions) {
  if (permissions.empty()) return true;
  auto d = sessionDelegate();
  // The delegate's opinion is asked only if it can also receive vornexDidUpdate, the callback that
  // reports a successful update. In every other case the answer is true.
  if (d && d->vornexNeedPerformIncrAuth && d->vornexDidUpdate) return d->vornexNeedPerformIncrAuth(this, permissions);
  return true;
}

bool VornexOAuth::vornexNeedPerformReAuth() {
  auto d = sessionDelegate();
  if (d && d->vornexNeedPerformReAuth && d->vornexDidUpdate) return d->vornexNeedPerformReAuth(this);
  return true;
}

std::optional<platform::Json> VornexOAuth::JSONValue(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return platform::Json::tryParse(*text);
}

std::map<std::string, std::string> VornexOAuth::parseURLParams(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  // The bound includes size() so that empty text still makes one harmless pass. After the last
  // piece i becomes size() + 1, which ends the loop.
  while (i <= text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(i, amp - i);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      // Cuts the value at a second equals sign, so "a=1=2" gives a as "1". A value that cannot be
      // unescaped is stored as empty text, and a repeated name keeps the last value.
      value = value.substr(0, value.find('='));
      out[std::string(piece.substr(0, eq))] = percentUnescape(value).value_or("");
    }
    i = amp + 1;
  }
  return out;
}

// ---- incremental authorisation ----

std::shared_ptr<VornexIncrAuthLogic> VornexIncrAuthLogic::create(const std::shared_ptr<VornexOAuth>& session,
                                                                 std::optional<std::string> reportAction) {
  auto logic = std::make_shared<VornexIncrAuthLogic>();
  logic->session_ = session;
  logic->reportAction_ = std::move(reportAction);
  // The callbacks live inside the object itself, so a shared_ptr captured here would keep it alive
  // for ever. The raw pointer is valid as long as the callbacks run while the object exists, which
  // the session's set ensures until finish().
  VornexIncrAuthLogic* raw = logic.get();
  logic->setReportAction = [raw](std::optional<std::string> action) { raw->reportAction_ = std::move(action); };
  logic->vornexDidLogin = [raw] {
    auto s = raw->session_.lock();
    if (s) {
      if (raw->reportAction_) VkpDataReport::reportData(0, raw->reportAction_, s->appId(), std::nullopt);
      s->vornexDidUpdate();
    }
    // Comes last in each outcome callback, because it makes the session give up its hold on this
    // object.
    raw->finish();
  };
  logic->vornexDidNotLogin = [raw](bool cancelled) {
    // The flag picks the reason: a cancelled login is reported as 2, a failed one as 1. The
    // no-network callback below uses 3.
    if (auto s = raw->session_.lock()) s->vornexFailedUpdate(cancelled ? 2 : 1);
    raw->finish();
  };
  logic->vornexDidNotNetWork = [raw] {
    if (auto s = raw->session_.lock()) s->vornexFailedUpdate(3);
    raw->finish();
  };
  return logic;
}

void VornexIncrAuthLogic::finish() {
  // If the session has gone, its set of logic objects went with it and there is nothing to remove.
  if (auto s = session_.lock()) s->incrLogicDone(this);
}

}  // namespace openplatform
