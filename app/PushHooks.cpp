#include "app/PushHooks.h"

#include <cstdlib>
#include <string>

#include "app/AppHooks.h"
#include "push/YrkPush.h"
#include "push/YrkPushSettings.h"
#include "push/YrkState.h"

namespace {
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
}  // namespace

void installPushHooks() {
  auto settings = yrk::YrkPushSettings::current();
  if (const char* host = env("KUILE_PUSH_HOST")) settings.host = host;
  if (const char* port = env("KUILE_PUSH_PORT")) {
    const long p = std::strtol(port, nullptr, 10);
    if (p > 0 && p < 65536) settings.port = static_cast<uint16_t>(p);
  }
  if (const char* timeout = env("KUILE_PUSH_TIMEOUT")) {
    const double t = std::strtod(timeout, nullptr);
    if (t > 0) settings.exchangeTimeoutSeconds = t;
  }
  yrk::YrkPushSettings::set(settings);
  const char* accessId = env("KUILE_PUSH_ACCESS_ID");
  const char* appKey = env("KUILE_PUSH_APP_KEY");
  if (accessId && appKey) {
    const unsigned long long id = std::strtoull(accessId, nullptr, 10);
    if (id > 0 && id <= 0xFFFFFFFFull) yrk::YrkPush::startApp(static_cast<uint32_t>(id), appKey);
  }

  AppHooks::Push& push = AppHooks::shared().push;
  push.registerDevice = [](const std::vector<uint8_t>& token) { return yrk::YrkPush::registerDevice(token); };
  push.setChannel = [](const std::string& channel) { yrk::YrkSetting::getInstance().setChannel(channel); };
  push.setGameServer = [](const std::string& server) { yrk::YrkSetting::getInstance().setGameServer(server); };
  push.registerDeviceWithCallbacks = [](const std::vector<uint8_t>& token, std::function<void()> success,
                                        std::function<void()> error) {
    yrk::YrkPush::registerDevice(token, std::move(success), std::move(error));
  };
}
