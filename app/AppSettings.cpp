/*
 * Builds the app's service keys and ids in two layers: built-in values first, then each value the
 * environment supplies over its own field. Callers get a separate copy, so changing one does not
 * affect another.
 */
#include "app/AppSettings.h"

#include "platform/device/BundleInfo.h"
#include "platform/settings/Settings.h"

AppSettings AppSettings::defaults() {
  AppSettings s;
  s.analyticsAppKey = "K7Q2M9X4B1ZP";
  s.shareAppKey = "3f9a1c7e5b20";
  // The same ids the bundle's URL schemes carry, so answers from those apps come back to us.
  s.messengerAppId = std::string(platform::BundleInfo::kOpenPlatformAppId);
  s.messengerAppKey = "Vx0Yt5Cm1Ni1Rj9Q";
  s.chatAppId = std::string(platform::BundleInfo::kChatAppId);
  s.chatAppSecret = "0d0ca21d76c2e5ed66a386e29c57d79d";
  s.microblogAppKey = "583920174";
  s.microblogAppSecret = "9b27a1a3ac6b06a0a9f053a3a062e754";
  s.microblogRedirectUri = "http://www.vornex.com/";
  s.loginAppId = "1600001173";
  // The login server, its key, the fallback pair and both ports stay empty here, and
  // applyLoginKeySettings leaves the library's value alone for an empty one.
  return s;
}

AppSettings AppSettings::fromEnvironment() {
  AppSettings s = defaults();
  // A setting that does not read leaves the default; the program's start has said so.
  auto take = [](platform::SettingName name, std::string& field) {
    if (auto v = platform::setting(name)) field = std::move(*v);
  };
  take("KUILE_ANALYTICS_APP_KEY", s.analyticsAppKey);
  take("KUILE_SHARE_APP_KEY", s.shareAppKey);
  take("KUILE_MESSENGER_APP_ID", s.messengerAppId);
  take("KUILE_MESSENGER_APP_KEY", s.messengerAppKey);
  take("KUILE_CHAT_APP_ID", s.chatAppId);
  take("KUILE_CHAT_APP_SECRET", s.chatAppSecret);
  take("KUILE_MICROBLOG_APP_KEY", s.microblogAppKey);
  take("KUILE_MICROBLOG_APP_SECRET", s.microblogAppSecret);
  take("KUILE_MICROBLOG_REDIRECT_URI", s.microblogRedirectUri);
  take("KUILE_LOGIN_APP_ID", s.loginAppId);
  take("KUILE_LOGIN_SERVER", s.loginServer);
  take("KUILE_LOGIN_SERVER_KEY", s.loginServerKey);
  // The two fallback keys are read singly here, but applyLoginKeySettings checks both once either
  // is non-empty and uses them only if neither is refused.
  take("KUILE_LOGIN_FALLBACK_PUBLIC_KEY", s.loginFallbackPublicKey);
  take("KUILE_LOGIN_FALLBACK_SHARE_KEY", s.loginFallbackShareKey);
  take("KUILE_LOGIN_HTTP_PORT", s.loginHttpPort);
  take("KUILE_LOGIN_TRANSFER_PORT", s.loginTransferPort);
  return s;
}
