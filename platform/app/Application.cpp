#include "platform/app/Application.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/app/StandardOutput.h"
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

// The end's clock. Process-wide and never destroyed: its watcher may outlive main().
struct EndWatch {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;            // applicationMain runs the app
  bool started = false;          // the clock runs
  bool finished = false;         // the end's work is done
  bool homeWritesBegun = false;  // finishAppWork waits for the home's writers
  bool commitBegun = false;      // finishAppWork commits the stores
  const char* waitingFor = "";
  std::chrono::milliseconds limit = kEndLimit;
};

EndWatch& endWatch() {
  static auto* watch = new EndWatch;
  return *watch;
}

long long secondsOf(std::chrono::milliseconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(limit + std::chrono::milliseconds(999)).count();
}

// Past the bound: says what the end waited for and lets the stores commit, the saying and the
// commit given the same bound once more (standard error may be a pipe nobody reads, and the part
// that is stuck may hold what the commit needs), then ends the process.
[[noreturn]] void endOverran(const std::string& waitingFor, bool homeWritesLeft, bool storesLeft,
                             std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([done, waitingFor, homeWritesLeft, storesLeft, limit] {
    systemLog("kuile: the app's end waited " + std::to_string(secondsOf(limit)) + " s for " + waitingFor +
              "; it ends without it (status " + std::to_string(kEndOverranStatus) + ")" +
              (storesLeft ? ", once the stores have committed what they keep" : ""));
    if (homeWritesLeft) finishHomeWrites();
    if (storesLeft && !StoreWrites::commit()) systemLog("the app's end: a store commit failed; see the lines above");
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  }).detach();
  {
    std::unique_lock lock(done->mutex);
    if (!done->changed.wait_for(lock, limit, [&] { return done->done; })) {
      systemLog("kuile: the stores' commit did not end either; the app ends without it");
    }
  }
  ::_exit(kEndOverranStatus);
}

void watchTheEnd() {
  EndWatch& w = endWatch();
  std::unique_lock lock(w.mutex);
  if (w.changed.wait_for(lock, w.limit, [&] { return w.finished; })) return;
  const std::string waitingFor = w.waitingFor;
  const bool homeWritesLeft = !w.homeWritesBegun, storesLeft = !w.commitBegun;
  const auto limit = w.limit;
  lock.unlock();
  endOverran(waitingFor, homeWritesLeft, storesLeft, limit);
}

void armTheEnd() {
  std::lock_guard lock(endWatch().mutex);
  endWatch().armed = true;
}

void finishTheEnd() {
  std::lock_guard lock(endWatch().mutex);
  endWatch().finished = true;
  endWatch().changed.notify_all();
}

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
  boundTheEnd(
      "the app's will-terminate work (the analytics client's queues and store, the process report, the web "
      "container)");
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
  armTheEnd();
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
  boundTheEnd("the main queue's shut-down");
  // Nothing turns the main queue from here on: a sync onto it from the ending's work is answered
  // ShutDown instead of waiting for ever.
  MainQueue::shutDown();
  finishAppWork();
  finishTheEnd();
  return app.exitStatus();
}

void boundTheEnd(const char* waitingFor) {
  EndWatch& w = endWatch();
  std::lock_guard lock(w.mutex);
  if (!w.armed || w.finished) return;
  w.waitingFor = waitingFor;
  if (std::exchange(w.started, true)) return;
  // Never joined: it ends with the end, or ends the process.
  std::thread(watchTheEnd).detach();
}

// The end's step that begins: what it waits for from now on.
static void endStep(bool EndWatch::*begun, const char* waitingFor) {
  {
    std::lock_guard lock(endWatch().mutex);
    endWatch().*begun = true;
  }
  boundTheEnd(waitingFor);
}

void setEndLimitForTesting(std::chrono::milliseconds limit) {
  std::lock_guard lock(endWatch().mutex);
  endWatch().limit = limit;
}

void finishAppWork() {
  endStep(&EndWatch::homeWritesBegun, "the home's writers");
  finishHomeWrites();
  endStep(&EndWatch::commitBegun, "the stores' commit");
  if (!StoreWrites::commit()) systemLog("the app's end: a store commit failed; see the lines above");
}

void exitProcess(int status) {
  if (status == 0 && standardOutputLost()) status = kOutputLostStatus;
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
