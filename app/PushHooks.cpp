#include "app/PushHooks.h"

#include <string>

#include "app/AppHooks.h"
#include "platform/settings/SettingForms.h"
#include "platform/settings/Settings.h"
#include "push/YrkPush.h"
#include "push/YrkPushSettings.h"
#include "push/YrkState.h"

void installPushHooks() {
  auto settings = yrk::YrkPushSettings::current();
  // A setting that does not read keeps the client's own value; the program's start has said so.
  // The socket takes the address without brackets; the dispatcher's HTTP address goes to the same
  // host, never to the client's own while the user has pointed push elsewhere.
  if (auto text = platform::setting("KUILE_PUSH_HOST")) {
    if (auto host = platform::forms::host(*text)) {
      settings.host = host->name;
      settings.httpHost = host->inUrl();
    }
  }
  if (auto port = platform::portSetting("KUILE_PUSH_PORT")) settings.port = *port;
  if (auto timeout = platform::secondsSetting("KUILE_PUSH_TIMEOUT")) settings.exchangeTimeoutSeconds = *timeout;
  yrk::YrkPushSettings::set(settings);
  // Read only as a pair: either alone reads as neither.
  const auto accessId = platform::number32Setting("KUILE_PUSH_ACCESS_ID");
  const auto appKey = platform::setting("KUILE_PUSH_APP_KEY");
  if (accessId && appKey) yrk::YrkPush::startApp(*accessId, *appKey);

  AppHooks::Push& push = AppHooks::shared().push;
  push.registerDevice = [](const std::vector<uint8_t>& token) { return yrk::YrkPush::registerDevice(token); };
  push.setChannel = [](const std::string& channel) { yrk::YrkSetting::getInstance().setChannel(channel); };
  push.setGameServer = [](const std::string& server) { yrk::YrkSetting::getInstance().setGameServer(server); };
  push.registerDeviceWithCallbacks = [](const std::vector<uint8_t>& token, std::function<void()> success,
                                        std::function<void()> error) {
    yrk::YrkPush::registerDevice(token, std::move(success), std::move(error));
  };
}
