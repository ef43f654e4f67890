#include "platform/app/Application.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <utility>

#include "platform/app/TerminationSignals.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/HomeFiles.h"
#include "platform/fs/StoreWrites.h"
#include "platform/log/SystemLog.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/urls/AppUrls.h"

namespace platform {
namespace {

std::unique_ptr<Application>& slot() {
  static std::unique_ptr<Application> app;
  return app;
}

void postApp(const char* name, Application& app) { NotificationCenter::defaultCenter().post(name, &app); }

}  // namespace

Application& Application::shared() {
  auto& s = slot();
  if (!s) s = std::make_unique<Application>();
  return *s;
}

void Application::resetForTesting() { slot() = std::make_unique<Application>(); }

bool Application::launch(const LaunchOptions& options) {
  const bool ok = delegate_ ? delegate_->didFinishLaunching(*this, options) : true;
  postApp(kApplicationDidFinishLaunchingNotification, *this);
  becomeActive();
  return ok;
}

bool Application::openURL(const std::optional<Url>& url, const std::optional<std::string>& sourceApplication,
                          const std::any& annotation) {
  return delegate_ ? delegate_->openURL(*this, url, sourceApplication, annotation) : false;
}

void Application::receiveLocalNotification(const LocalNotification& notification) {
  if (delegate_) delegate_->didReceiveLocalNotification(*this, notification);
}

void Application::registerDeviceToken(const std::vector<uint8_t>& token) {
  if (delegate_) delegate_->didRegisterForRemoteNotifications(*this, token);
}

void Application::failToRegisterForRemoteNotifications(const std::string& error) {
  if (delegate_) delegate_->didFailToRegisterForRemoteNotifications(*this, error);
}

void Application::receiveMemoryWarning() {
  if (delegate_) delegate_->didReceiveMemoryWarning(*this);
  postApp(kApplicationDidReceiveMemoryWarningNotification, *this);
  if (auto window = Window::keyWindow()) {
    if (auto root = window->rootViewController()) root->didReceiveMemoryWarning();
  }
}

void Application::resignActive() {
  if (state_ != ApplicationState::Active) return;
  state_ = ApplicationState::Inactive;
  if (delegate_) delegate_->willResignActive(*this);
  postApp(kApplicationWillResignActiveNotification, *this);
}

void Application::enterBackground() {
  if (state_ == ApplicationState::Background) return;
  resignActive();
  state_ = ApplicationState::Background;
  if (delegate_) delegate_->didEnterBackground(*this);
  postApp(kApplicationDidEnterBackgroundNotification, *this);
}

void Application::enterForeground() {
  if (state_ != ApplicationState::Background) return;
  state_ = ApplicationState::Inactive;
  if (delegate_) delegate_->willEnterForeground(*this);
  postApp(kApplicationWillEnterForegroundNotification, *this);
}

void Application::becomeActive() {
  if (state_ == ApplicationState::Active) return;
  if (state_ == ApplicationState::Background) enterForeground();
  state_ = ApplicationState::Active;
  if (delegate_) delegate_->didBecomeActive(*this);
  postApp(kApplicationDidBecomeActiveNotification, *this);
}

void Application::terminate(int status) {
  if (std::exchange(terminating_, true)) return;
  exitStatus_ = status;
  if (delegate_) delegate_->willTerminate(*this);
  postApp(kApplicationWillTerminateNotification, *this);
  MainQueue::stop();
}

uint32_t Application::supportedInterfaceOrientations(const Window* window) {
  return delegate_ ? delegate_->supportedInterfaceOrientations(*this, window) : InterfaceOrientationMaskAll;
}

int applicationMain(const std::function<std::shared_ptr<ApplicationDelegate>()>& makeDelegate,
                    const LaunchOptions& options) {
  Application& app = Application::shared();
  app.setDelegate(makeDelegate ? makeDelegate() : nullptr);
  // Other apps of the machine reach this one by the schemes of its bundle; what they open arrives
  // through openURL on the main queue while the loop runs.
  // Why the table could not be written is said by the file layer.
  if (Bundle::main().identifier && !AppUrls::registerMainBundleSchemes()) {
    systemLog("app URLs: the scheme table " + (AppUrls::folder() / "Schemes").string() +
              " was not written: other apps cannot open this one by its schemes");
  }
  const auto receiver = AppUrlReceiver::start();
  watchTerminationSignals();
  // Launch from inside the loop, as the system does, so work the launch posts runs in order.
  DispatchQueue::main()->async([&app, options] { app.launch(options); });
  MainQueue::run();
  // Nothing turns the main queue from here on: a sync onto it from the ending's work is answered
  // ShutDown instead of waiting for ever.
  MainQueue::shutDown();
  finishAppWork();
  return app.exitStatus();
}

void finishAppWork() {
  finishHomeWrites();
  if (!StoreWrites::commit()) systemLog("the app's end: a store commit failed; see the lines above");
}

void exitProcess(int status) {
  // Only the output streams: flushing every stream would wait for the lock of standard input,
  // which a thread blocked reading it holds.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

Rect MainScreen::bounds() {
  const Screen s = Device::screen();
  return Rect::make(0, 0, s.width, s.height);
}

double MainScreen::scale() { return Device::screen().scale; }

bool MainScreen::isPad() { return Device::idiom() == UserInterfaceIdiom::Pad; }

}  // namespace platform
