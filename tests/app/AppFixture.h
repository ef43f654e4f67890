#pragma once
// The app in a test: a fresh home, a web folder, a forced network state and every process-wide
// piece the app touches put back afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/AGAppDelegate.h"
#include "app/AppHooks.h"
#include "platform/app/AppResources.h"
#include "platform/app/Application.h"
#include "platform/device/DeviceProfile.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/Reachability.h"
#include "platform/net/UrlCache.h"
#include "platform/share/SharePackage.h"
#include "platform/ui/Window.h"
#include "platform/web/HeadlessWebView.h"
#include "tests/peers/WebFolder.h"
#include "tests/support/TempHome.h"

namespace kuile::test {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
    platform::Application::resetForTesting();
    platform::SharePackage::resetForTesting();
    AppHooks::resetForTesting();
  }
  void TearDown() override {
    delegate.reset();
    platform::Application::resetForTesting();
    platform::SharePackage::resetForTesting();
    AppHooks::resetForTesting();
    platform::Window::resetForTesting();
    platform::Reachability::setOverrideForTesting(std::nullopt);
    platform::UrlCache::setShared(nullptr);
    platform::HttpCookieStorage::shared().deleteAllCookies();
    platform::AppResources::resetForTesting();
    platform::Device::resetForTesting();
    platform::MainQueue::resetForTesting();
  }

  // The system launches the app: the delegate is made, then its launch runs.
  bool launch() {
    delegate = std::make_shared<AGAppDelegate>(settings);
    platform::Application::shared().setDelegate(delegate);
    const bool answer = platform::Application::shared().launch();
    settle();
    return answer;
  }

  platform::HeadlessWebView* engine() const {
    return static_cast<platform::HeadlessWebView*>(delegate->viewController->webView().get());
  }

  // Runs the main queue until the web view has no load in flight.
  void settle() {
    ASSERT_TRUE(platform::MainQueue::runUntil([this] { return !engine() || !engine()->isLoading(); },
                                              std::chrono::seconds(10)));
    platform::MainQueue::runUntilIdle();
  }

  TempHome home;
  WebFolder web;
  AppSettings settings = AppSettings::defaults();  // what launch() gives the delegate
  std::shared_ptr<AGAppDelegate> delegate;
};

}  // namespace kuile::test
