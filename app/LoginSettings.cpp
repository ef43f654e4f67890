#include "app/LoginSettings.h"

#include "app/AppSettings.h"
#include "app/plugins/LoginHelper.h"
#include "login/sdk/SorvShareKey.h"
#include "login/transport/SorvChannels.h"
#include "login/transport/SorvTransportSettings.h"

namespace {

constexpr const char* kLibrary = "the login library";

}  // namespace

std::optional<std::pair<platform::forms::HostName, uint16_t>> parseLoginServer(const std::string& text) {
  return platform::forms::hostPort(text);
}

std::optional<LoginSettingRefusal> loginServerRefusal(const AppSettings& settings) {
  if (settings.loginServer.empty()) return std::nullopt;
  const auto server = parseLoginServer(settings.loginServer);
  if (!server) return LoginSettingRefusal{"KUILE_LOGIN_SERVER", "it is not host:port"};
  if (auto why = sorvel::SorvServerHostRefusal(server->first.name))
    return LoginSettingRefusal{"KUILE_LOGIN_SERVER", *why};
  return std::nullopt;
}

std::vector<LoginSettingRefusal> applyLoginKeySettings(const AppSettings& settings) {
  std::vector<LoginSettingRefusal> refused;
  sorvel::SorvEcdhSettings ecdh = sorvel::SorvEcdhSettings::current();
  bool ecdhChanged = false;
  if (!settings.loginServerKey.empty()) {
    // The form first (a point's hexadecimal digits), then the library's own agreement with it: a key
    // it agrees nothing with would seal every sign-in under the fallback pair.
    if (!platform::forms::uncompressedPointHex(settings.loginServerKey)) {
      refused.push_back({"KUILE_LOGIN_SERVER_KEY", "it is not 98 hexadecimal digits starting 04"});
    } else if (!sorvel::SorvServerKeyAgrees(settings.loginServerKey)) {
      refused.push_back({"KUILE_LOGIN_SERVER_KEY", "it is no point of the curve, so no share key is agreed with it"});
    } else {
      ecdh.serverPublicKeyHex = settings.loginServerKey;
      ecdhChanged = true;
    }
  }
  const std::string& pub = settings.loginFallbackPublicKey;
  const std::string& share = settings.loginFallbackShareKey;
  if (!pub.empty() || !share.empty()) {
    // The pair works only as a pair: half of one would mix with the other half of the built-in one.
    const std::size_t before = refused.size();
    if (!platform::forms::compressedPointHex(pub)) {
      refused.push_back({"KUILE_LOGIN_FALLBACK_PUBLIC_KEY", "it is not 50 hexadecimal digits starting 02 or 03"});
    } else if (!sorvel::SorvCompressedPointHex(pub)) {
      refused.push_back(
          {"KUILE_LOGIN_FALLBACK_PUBLIC_KEY", "it is no point of the curve, so no server agrees a share key with it"});
    }
    if (!platform::forms::shareKeyHex(share)) {
      refused.push_back({"KUILE_LOGIN_FALLBACK_SHARE_KEY", "it is not 32 hexadecimal digits"});
    }
    if (refused.size() == before) {
      ecdh.fallbackPublicKeyHex = pub;
      ecdh.fallbackShareKeyHex = share;
      ecdhChanged = true;
    }
  }
  auto transport = sorvel::SorvTransportSettings::current();
  bool transportChanged = false;
  struct PortSetting {
    platform::SettingName name;
    const std::string& text;
    uint16_t& value;
  };
  for (const PortSetting& p :
       {PortSetting{"KUILE_LOGIN_HTTP_PORT", settings.loginHttpPort, transport.httpPort},
        PortSetting{"KUILE_LOGIN_TRANSFER_PORT", settings.loginTransferPort, transport.transferPort}}) {
    if (p.text.empty()) continue;
    if (auto port = platform::forms::port(p.text)) {
      p.value = *port;
      transportChanged = true;
    } else {
      refused.push_back({p.name, "it is not a port from 1 to 65535"});
    }
  }
  // The diagnostic log goes to the server the sign-ins go to, at the HTTP port its HTTP sign-ins post
  // to: never to the library's own log server while the user has pointed the login elsewhere.
  // (A server that does not read is refused where it is handed over: loginServerRefusal, applyLoginServer.)
  if (const auto server = parseLoginServer(settings.loginServer)) {
    transport.logServerBaseUrl = "http://" + server->first.inUrl() + ":" + std::to_string(transport.httpPort);
    transportChanged = true;
  }
  if (!refused.empty()) return refused;
  if (ecdhChanged) sorvel::SorvEcdhSettings::setCurrent(ecdh);
  // Only hosts and tables can be refused, and neither changes here.
  if (transportChanged) (void)sorvel::SorvTransportSettings::setCurrent(transport);
  return refused;
}

bool applyLoginServer(const AppSettings& settings, LoginHelper& helper) {
  if (settings.loginServer.empty()) return true;
  const auto server = parseLoginServer(settings.loginServer);
  return server && helper.setRemortServer(server->first.name, server->second);
}

std::vector<platform::SettingProblem> applyLoginSettingsAtStart() {
  const AppSettings settings = AppSettings::fromEnvironment();
  std::vector<LoginSettingRefusal> refused = applyLoginKeySettings(settings);
  if (auto server = loginServerRefusal(settings)) refused.push_back(std::move(*server));
  std::vector<platform::SettingProblem> problems;
  for (const auto& r : refused) problems.push_back(platform::refusedSetting(r.name, kLibrary, r.why));
  return problems;
}
