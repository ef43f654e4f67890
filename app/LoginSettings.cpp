#include "app/LoginSettings.h"

#include "app/AppSettings.h"
#include "app/plugins/LoginHelper.h"
#include "login/sdk/SorvShareKey.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/log/SystemLog.h"
#include "platform/settings/SettingForms.h"

namespace {

void refuse(std::vector<std::string>& refused, const char* name, const char* form) {
  platform::systemLog(std::string("login setting ") + name + " is not " + form + "; the library's own value is used");
  refused.emplace_back(name);
}

}  // namespace

std::optional<std::pair<std::string, uint16_t>> parseLoginServer(const std::string& text) {
  return platform::forms::hostPort(text);
}

std::vector<std::string> applyLoginKeySettings(const AppSettings& settings) {
  std::vector<std::string> refused;
  sorvel::SorvEcdhSettings ecdh = sorvel::SorvEcdhSettings::current();
  bool ecdhChanged = false;
  if (!settings.loginServerKey.empty()) {
    if (platform::forms::uncompressedPointHex(settings.loginServerKey)) {
      ecdh.serverPublicKeyHex = settings.loginServerKey;
      ecdhChanged = true;
    } else {
      refuse(refused, "KUILE_LOGIN_SERVER_KEY", "98 hexadecimal digits starting 04");
    }
  }
  const std::string& pub = settings.loginFallbackPublicKey;
  const std::string& share = settings.loginFallbackShareKey;
  if (!pub.empty() || !share.empty()) {
    // The pair works only as a pair: half of one would mix with the other half of the built-in one.
    if (platform::forms::compressedPointHex(pub) && platform::forms::shareKeyHex(share)) {
      ecdh.fallbackPublicKeyHex = pub;
      ecdh.fallbackShareKeyHex = share;
      ecdhChanged = true;
    } else {
      refuse(refused, "KUILE_LOGIN_FALLBACK_PUBLIC_KEY/KUILE_LOGIN_FALLBACK_SHARE_KEY",
             "a pair of 50 hexadecimal digits starting 02 or 03 and 32 hexadecimal digits");
    }
  }
  if (ecdhChanged) sorvel::SorvEcdhSettings::setCurrent(ecdh);
  auto transport = sorvel::SorvTransportSettings::current();
  bool transportChanged = false;
  struct PortSetting {
    const char* name;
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
      refuse(refused, p.name, "a port from 1 to 65535");
    }
  }
  // Only hosts and tables can be refused.
  if (transportChanged) (void)sorvel::SorvTransportSettings::setCurrent(transport);
  return refused;
}

void applyLoginServer(const AppSettings& settings, LoginHelper& helper) {
  if (settings.loginServer.empty()) return;
  if (auto server = parseLoginServer(settings.loginServer)) {
    helper.setRemortServer(server->first, server->second);
  } else {
    // kuile stops before it gets here (platform/settings): sign-ins must not go elsewhere.
    platform::systemLog("KUILE_LOGIN_SERVER is not host:port; it is left out");
  }
}
