#pragma once
// The fixture of the push tests: a fresh home, every push singleton forgotten, the network online,
// a phone's machine name, an "en0" interface with a known address, and the push service pointed at a
// fake push server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/defaults/UserDefaults.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/NetworkInterfaces.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/SystemLog.h"
#include "platform/net/Reachability.h"
#include "platform/sqlite/SharedDatabase.h"
#include "push/YrkPushSettings.h"
#include "push/YrkQrwo.h"
#include "push/YrkSqlite.h"
#include "push/YrkState.h"
#include "tests/peers/PushServerPeer.h"
#include "tests/support/TempHome.h"

namespace kuile::test {

inline void resetPush() {
  yrk::YrkSqlite::resetForTesting();
  platform::SharedDatabase::resetForTesting();
  yrk::YrkConfig::resetForTesting();
  yrk::YrkSetting::resetForTesting();
  yrk::YrkPushSettings::resetForTesting();
  yrk::YrkKzo::setRandomSourceForTesting(nullptr);
  platform::UserDefaults::resetStandardUserDefaultsForTesting();
}

// Polls `done` while running the main queue, until it holds or `timeout` passes.
inline bool runMainUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return platform::MainQueue::runUntil(done, timeout);
}

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MainQueue::resetForTesting();
    platform::NetworkInterface en0;
    en0.name = "en0";
    en0.up = true;
    en0.ipv4Address = 0x0A00000A;
    en0.hardwareAddress = platform::HardwareAddress{0x02, 0xAB, 0xCD, 0x00, 0x11, 0x22};
    platform::setNetworkInterfacesForTesting(std::vector<platform::NetworkInterface>{en0});
    platform::DeviceOverrides overrides;
    overrides.machine = "iPhone5,2";
    overrides.preferredLanguages = std::vector<std::string>{"zh-Hans", "en"};
    overrides.currentWifiNetwork.setAbsent();
    platform::Device::setOverridesForTesting(overrides);
    platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
    resetPush();
    server_ = std::make_unique<PushServerPeer>();
    pointAt(server_->port(), 20);
  }
  void TearDown() override {
    // Exchanges still running end with the server.
    server_.reset();
    EXPECT_TRUE(runMainUntil([] { return yrk::YrkQrwoConnection::liveCount() == 0; }));
    resetPush();
    platform::MainQueue::resetForTesting();
    platform::Reachability::setOverrideForTesting(std::nullopt);
    platform::setNetworkInterfacesForTesting(std::nullopt);
    platform::Device::resetForTesting();
  }

  static void pointAt(uint16_t port, double timeoutSeconds) {
    auto settings = yrk::YrkPushSettings::current();
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.exchangeTimeoutSeconds = timeoutSeconds;
    yrk::YrkPushSettings::set(settings);
  }

  // Waits for the table's queued writes.
  static void drainTable() {
    yrk::YrkSqlite::getInstance().queue()->sync([] {});
  }

  TempHome home_;
  std::unique_ptr<PushServerPeer> server_;
};

}  // namespace kuile::test
