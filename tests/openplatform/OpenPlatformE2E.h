#pragma once
// What the open-platform tests against the open platform's stand-in share: every host pointed at
// the stand-in, a signed-in session, and a fixture that sets both up and tears them down.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "openplatform/ConfigManager.h"
#include "openplatform/VkpAPIRequest.h"
#include "openplatform/VornexOAuth.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/Reachability.h"
#include "tests/peers/OpenPlatformPeer.h"
#include "tests/support/TempHome.h"

namespace openplatform::e2e {

inline const std::string kAppId = std::string(platform::BundleInfo::kOpenPlatformAppId);

// Every open-platform host at the stand-in, a fresh server policy, and the network online.
inline void useStandIn(const std::string& host) {
  OpenPlatformSettings s;
  s.connectCgiHost = s.reportHost = s.mobileApiHost = host;
  OpenPlatformSettings::set(s);
  ConfigManager::resetForTesting();
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
}

inline void leaveStandIn() {
  platform::Reachability::setOverrideForTesting(std::nullopt);
  ConfigManager::resetForTesting();
  OpenPlatformSettings::resetForTesting();
}

// A session signed in as "OPENID1" with "TOKEN1", valid for a day.
inline std::shared_ptr<VornexOAuth> signedInSession(std::shared_ptr<VornexSessionDelegate> delegate) {
  auto session = VornexOAuth::create(kAppId, std::move(delegate));
  session->setAccessToken("TOKEN1");
  session->setExpirationDate(std::chrono::system_clock::now() + std::chrono::hours(24));
  session->setOpenId("OPENID1");
  return session;
}

// A fresh main queue and the stand-in for each test; the session ends and its work drains before
// the globals are put back. Fixtures reset their own further globals in resetGlobals().
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MainQueue::resetForTesting();
    useStandIn(peer.host());
  }
  void TearDown() override {
    session.reset();
    platform::MainQueue::runUntilIdle();
    resetGlobals();
    leaveStandIn();
    platform::MainQueue::resetForTesting();
  }
  virtual void resetGlobals() {}
  void signIn() { session = signedInSession(delegate); }
  // "/custom/slow" answers only after a while, so a test can act on the call while it runs; the
  // callback counts the answers it hears.
  std::string slowPath() {
    auto reply = kuile::test::OpenPlatformPeer::json(R"({"ret":0})");
    reply.delay = std::chrono::milliseconds(300);
    peer.serve("/custom/slow", reply);
    return "/custom/slow";
  }
  std::shared_ptr<VkpAPIRequestDelegate> countingCallback(int& told) {
    auto cb = std::make_shared<VkpAPIRequestDelegate>();
    cb->cgiRequestDidResponse = [&told](VkpAPIRequest&, const APIResponse&) { ++told; };
    return cb;
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return platform::MainQueue::runUntil(done, limit);
  }

  kuile::test::TempHome home;
  kuile::test::OpenPlatformPeer peer;
  std::shared_ptr<VornexSessionDelegate> delegate = std::make_shared<VornexSessionDelegate>();
  std::shared_ptr<VornexOAuth> session;
};

}  // namespace openplatform::e2e
