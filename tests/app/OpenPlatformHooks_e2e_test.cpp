// The open-platform client wired to the bridges by the app layer, end to end: the fake messenger
// app (a second process) reads the plug-in registration the session made through the seam and
// answers its single sign-on; the fake social-space app sends a message-API request that reaches
// the session delegate, and the response the app sends back through the session reaches it.

#include "app/OpenPlatformHooks.h"

#include <gtest/gtest.h>

#include <thread>

#include "bridges/messenger/JyApi.h"
#include "bridges/messenger/JyApiDatastore.h"
#include "bridges/space/VornexApi.h"
#include "openplatform/ConfigManager.h"
#include "openplatform/OpenApi.h"
#include "openplatform/VornexOAuth.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/Reachability.h"
#include "platform/urls/AppUrls.h"
#include "tests/peers/OpenPlatformPeer.h"
#include "tests/support/TempHome.h"

namespace {

using namespace std::chrono_literals;
using openplatform::OpenApi;
using openplatform::VornexOAuth;
using openplatform::VornexSessionDelegate;
using platform::AppUrls;
using platform::MainQueue;

const std::string kAppId = std::string(platform::BundleInfo::kOpenPlatformAppId);

class OpenPlatformHooksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::resetForTesting();
    OpenApi::resetForTesting();
    jyapi::JyApi::resetForTesting();
    openplatform::OpenPlatformSettings s;
    s.connectCgiHost = peer.host();
    s.reportHost = peer.host();
    s.mobileApiHost = peer.host();
    openplatform::OpenPlatformSettings::set(s);
    openplatform::ConfigManager::resetForTesting();
    platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
    ASSERT_TRUE(AppUrls::registerMainBundleSchemes());
    installOpenPlatformHooks();
  }
  void TearDown() override {
    session.reset();
    MainQueue::runUntilIdle();
    platform::Reachability::setOverrideForTesting(std::nullopt);
    platform::Device::setOverridesForTesting({});
    OpenApi::resetForTesting();
    jyapi::JyApi::resetForTesting();
    jyapi::JyApiSettings::resetForTesting();
    openplatform::ConfigManager::resetForTesting();
    openplatform::OpenPlatformSettings::resetForTesting();
    MainQueue::resetForTesting();
  }

  // The app's open-URL event: every URL in this app's inbox goes to the client's class entry.
  void pumpInbox() {
    for (const auto& m : AppUrls::takeInbox(*platform::Bundle::main().identifier)) {
      if (auto u = platform::Url::parse(m.url)) {
        if (VornexOAuth::CanHandleOpenURL(*u)) handled.push_back(VornexOAuth::HandleOpenURL(*u));
      }
    }
  }
  bool waitFor(const std::function<bool()>& done) {
    return MainQueue::runUntil(
        [&] {
          pumpInbox();
          return done();
        },
        30s);
  }

  kuile::test::TempHome home;
  kuile::test::OpenPlatformPeer peer;
  std::shared_ptr<VornexSessionDelegate> delegate = std::make_shared<VornexSessionDelegate>();
  std::shared_ptr<VornexOAuth> session;
  std::vector<bool> handled;
};

// The messenger bridge's web share page and its picture upload go to the hosts the user named for
// the open platform, never to the bridge's built-in ones.
TEST_F(OpenPlatformHooksE2E, TheMessengersShareHostsAreTheOpenPlatformsSettings) {
  openplatform::OpenPlatformSettings s = openplatform::OpenPlatformSettings::current();
  s.mobileApiHost = "http://127.0.0.2:8001";
  s.connectCgiHost = "http://[::1]:8002";
  openplatform::OpenPlatformSettings::set(s);
  installOpenPlatformHooks();
  EXPECT_EQ(jyapi::JyApiSettings::current().shareWebHost, s.mobileApiHost);
  EXPECT_EQ(jyapi::JyApiSettings::current().uploadHost, s.connectCgiHost);
}

TEST_F(OpenPlatformHooksE2E, MessengerSeesTheRegistrationAndTheSignOnSetsTheOpenId) {
  platform::DeviceOverrides o;
  o.systemVersion = "7.0";
  platform::Device::setOverridesForTesting(o);
  int logins = 0;
  delegate->vornexDidLogin = [&] { ++logins; };
  const pid_t messenger = home.startSecondApp({"opsso-serve", kAppId, "7776000", "30000", "3"}, "jy");
  ASSERT_TRUE(MainQueue::runUntil([] { return AppUrls::appForScheme("mjyopensdkapiv2").has_value(); }, 30s));

  session = VornexOAuth::create(kAppId, delegate);
  EXPECT_EQ(jyapi::JyApiDatastore::instance().appId, kAppId);
  std::string registration;
  ASSERT_EQ(
      home.runSecondApp({"messenger-registration", *platform::Bundle::main().identifier}, &registration, "reader"), 0);
  EXPECT_NE(registration.find("records=1\n"), std::string::npos) << registration;
  EXPECT_NE(registration.find("scheme=" + platform::Bundle::main().schemesForURLType("jy")->front() + "\n"),
            std::string::npos)
      << registration;

  // The answer URL is the client's own: the message API does not take it.
  ASSERT_TRUE(session->authorize({"get_user_info"}, false));
  ASSERT_TRUE(waitFor([&] { return logins > 0; }));
  EXPECT_EQ(kuile::test::waitProcess(messenger), 0);
  EXPECT_EQ(session->openId(), "OPENID-1");
  EXPECT_EQ(jyapi::JyApiDatastore::instance().openId, "OPENID-1");
  EXPECT_EQ(handled, std::vector<bool>{true});
}

TEST_F(OpenPlatformHooksE2E, SpaceRequestsReachTheSessionDelegateAndItsResponseGoesBack) {
  const std::string scheme = platform::Bundle::main().schemesForURLType("vornexApiIdentifier")->front();
  struct Case {
    bool take;
    const char* spaceSees;
  };
  for (const auto& c : {Case{true, "nRetCode=0 seq=77 platform=1 items=1 text=hello space\n"},
                        Case{false, "nRetCode=-1 seq=77 platform=1 items=1 text=hello space\n"}}) {
    std::shared_ptr<platform::Archivable> request;
    delegate->onVornexReq = [&](const std::shared_ptr<platform::Archivable>& r) {
      request = r;
      return c.take;
    };
    handled.clear();
    session = VornexOAuth::create(kAppId, delegate);
    std::string out;
    std::thread space([&] { home.runSecondApp({"space-request", scheme, "plain", "30000"}, &out, "morvi"); });
    ASSERT_TRUE(waitFor([&] { return request != nullptr; })) << c.take;
    if (c.take) {
      EXPECT_EQ(VornexOAuth::sendRespMessageToVornexApp(vornexapi::VornexApiResp::respFromReq(request)), 0);
    }
    space.join();
    EXPECT_EQ(handled, std::vector<bool>{true});
    auto req = std::dynamic_pointer_cast<vornexapi::VornexApiReq>(request);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->nSeq, 77);
    EXPECT_NE(out.find(c.spaceSees), std::string::npos) << out;
    session.reset();
  }
  // No response, or an object that is none, sends nothing; the install address is the interface's stub.
  EXPECT_EQ(VornexOAuth::sendRespMessageToVornexApp(nullptr), -1);
  EXPECT_EQ(VornexOAuth::sendRespMessageToVornexApp(std::make_shared<vornexapi::VornexApiReq>()), -1);
  EXPECT_FALSE(VornexOAuth::getVornexAppInstallUrl(1));
}

}  // namespace
