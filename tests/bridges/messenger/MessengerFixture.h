#pragma once
// Shared set-up of the messenger bridge's tests: a fresh home and shared folder, the bridge's
// process-wide state reset around each test, and helpers to install the messenger's schemes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridges/messenger/JyApi.h"
#include "bridges/messenger/JyApiDatastore.h"
#include "platform/app/AppResources.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/urls/AppUrls.h"
#include "tests/support/TempHome.h"

namespace messenger_test {

inline const char* kMessengerBundle = "com.vornex.ruz";

class MessengerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    reset();
    platform::MainQueue::resetForTesting();
  }
  static void reset() {
    jyapi::JyApi::resetForTesting();
    jyapi::JyApiSettings::resetForTesting();
    jyapi::JyApiLogResetForTesting();
    platform::Bundle::resetForTesting();
    platform::AppResources::resetForTesting();
  }
  // The messenger "installed" with these schemes (all of its probes by default).
  static void installMessenger(std::vector<std::string> schemes = {"ruz", "mjyapi", "mjyapiwallet", "mjyhwq",
                                                                   "mjyopensdkapiV2"}) {
    platform::AppUrls::unregisterApp(kMessengerBundle);
    ASSERT_TRUE(platform::AppUrls::registerSchemes(kMessengerBundle, schemes));
  }
  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

  kuile::test::TempHome home_;
};

}  // namespace messenger_test
