#pragma once
// Where the app delegate reaches subsystems that plug in later. Each slot is empty until the
// library named beside it wires its call in (at start-up, before the delegate is made); an empty
// slot means the step does nothing, which the launch treats like any other result.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/share/SharePackage.h"

struct AppHooks {
  // analytics/: start the analytics client with the app key (its `startWithAppkey:`).
  std::function<void(const std::string& appKey)> startAnalytics;
  // analytics/: the signed-in account, as signed decimal text (its `reportJy:`).
  std::function<void(const std::string& account)> reportAnalyticsAccount;

  // bridges/messenger, bridges/chat, openplatform/: bind the classes a share target works through
  // (by class name in the target's settings) to the package, e.g. its URL handler.
  std::function<void(platform::SharePackage& package, int shareType, const platform::ShareTargetSettings& settings)>
      bindShareTarget;

  // push/: the push client's device registration and settings.
  struct Push {
    // `registerDevice:`; the text it returns, if any.
    std::function<std::optional<std::string>(const std::vector<uint8_t>& token)> registerDevice;
    std::function<void(const std::string& channel)> setChannel;        // settings' `setChannel:`
    std::function<void(const std::string& gameServer)> setGameServer;  // settings' `setGameServer:`
    // `registerDevice:successCallback:errorCallback:`; its result is ignored.
    std::function<void(const std::vector<uint8_t>& token, std::function<void()> success, std::function<void()> error)>
        registerDeviceWithCallbacks;
  } push;

  static AppHooks& shared();
  static void resetForTesting();
};
