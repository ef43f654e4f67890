// What a page hands the native plugins: a bridge message [callbackId, service, action, arguments]
// whose arguments are the page's own, carried through the web container to the sign-in plugin
// ("Auth") and the share plugin ("Share") of the launched app. The first byte picks the service
// and action; the rest stands as the arguments in the message. The login server is a loopback
// port that refuses, and nothing leaves the machine. None may crash, and every answer the page
// gets reads as a plugin result.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/AGAppDelegate.h"
#include "app/AppSettings.h"
#include "fuzz/FuzzSupport.h"
#include "platform/app/AppResources.h"
#include "platform/app/Application.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/SystemLog.h"
#include "platform/net/Reachability.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/web/HeadlessWebView.h"
#include "platform/web/WebContainerViewController.h"

namespace {

struct Call {
  const char* service;
  const char* action;
};
constexpr Call kCalls[] = {{"Auth", "login"},  {"Auth", "getCode"},    {"Auth", "checkCode"},
                           {"Auth", "logout"}, {"Share", "showShare"}, {"Auth", "other"}};

std::shared_ptr<AGAppDelegate>* gApp = nullptr;  // the application holds it too

platform::HeadlessWebView& engine() {
  return static_cast<platform::HeadlessWebView&>(*(*gApp)->viewController->webView());
}

void writeWebFolder(const std::filesystem::path& root) {
  const auto www = root / "www";
  fuzz::putFile(www / "config.xml", fuzz::bytesOf(R"(<?xml version="1.0"?>
<config>
  <content src="index.html"/>
  <errorPage src="error.html"/>
  <plugin name="Auth" class="AuthManager"/>
  <plugin name="Share" class="SocialShare"/>
  <plugin name="App" class="AppClass" onload="true"/>
</config>
)"));
  fuzz::putFile(www / "index.html", fuzz::bytesOf("<html><body>start</body></html>"));
  fuzz::putFile(www / "error.html", fuzz::bytesOf("<html><body>error</body></html>"));
  platform::AppResources::setResourcePath(root);
  platform::WebContainerSetup setup;
  setup.wwwFolderName = "www";
  platform::WebContainerViewController::setDefaultSetup(setup);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The notification centre is made before the application, so the exit handlers end it after the
  // application's delegate, whose view controller leaves the centre when it goes.
  (void)platform::NotificationCenter::defaultCenter();
  const auto root = fuzz::useTempHome();
  fuzz::refuseOutsideNetwork();
  fuzz::quietLoginLog();
  platform::setSystemLogSink([](std::string_view) {});
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::online());
  writeWebFolder(root / "web");
  AppSettings settings = AppSettings::defaults();
  settings.loginServer = "127.0.0.1:" + std::to_string(fuzz::refusingPort());
  gApp = new std::shared_ptr<AGAppDelegate>(std::make_shared<AGAppDelegate>(settings));
  platform::Application::shared().setDelegate(*gApp);
  if (!platform::Application::shared().launch()) std::abort();
  if (!platform::MainQueue::runUntil([] { return !engine().isLoading(); }, std::chrono::seconds(30))) std::abort();
  platform::MainQueue::runUntilIdle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Call& call = kCalls[data[0] % (sizeof kCalls / sizeof kCalls[0])];
  const std::string message = std::string(R"(["cb1",")") + call.service + R"(",")" + call.action + R"(",)" +
                              std::string(fuzz::textOf(data + 1, size - 1)) + "]";
  engine().clearRecords();
  engine().pageMessage(message);
  platform::MainQueue::runUntilIdle();
  for (const auto& result : engine().results()) {
    if (result.status != "OK" && result.status != "ERROR" && result.status != "NO_RESULT") std::abort();
  }
  engine().clearRecords();
  return 0;
}
