#pragma once
// The application framework: one application object with the app's delegate, the events the system
// delivers (launch, URLs to open, local notifications, a push token, memory warnings, activity
// changes, termination), and the entry function that runs the main loop.
//
// Every operation runs on the main thread. The system side of each event is a call here (the
// program's console, a test, or the desktop engine makes it); the application then calls its
// delegate and posts the matching notification.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/Url.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Window.h"

namespace platform {

class Application;

using LaunchOptions = std::map<std::string, std::string>;

struct LocalNotification {
  std::optional<std::string> alertBody;
  std::map<std::string, std::string> userInfo;
};

// The app's delegate. The framework always calls these; the defaults are the framework's own
// behaviour when an app does not answer the event.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;

  virtual bool didFinishLaunching(Application& app, const LaunchOptions& options) { return true; }
  // The newer open-URL form; by default it falls back to the older one.
  virtual bool openURL(Application& app, const std::optional<Url>& url,
                       const std::optional<std::string>& sourceApplication, const std::any& annotation) {
    return url ? handleOpenURL(app, *url) : false;
  }
  virtual bool handleOpenURL(Application& app, const Url& url) { return false; }
  virtual void didReceiveLocalNotification(Application& app, const LocalNotification& notification) {}
  virtual void didRegisterForRemoteNotifications(Application& app, const std::vector<uint8_t>& deviceToken) {}
  virtual void didFailToRegisterForRemoteNotifications(Application& app, const std::string& error) {}
  virtual uint32_t supportedInterfaceOrientations(Application& app, const Window* window) {
    return InterfaceOrientationMaskAll;
  }
  virtual void didReceiveMemoryWarning(Application& app) {}
  virtual void willResignActive(Application& app) {}
  virtual void didEnterBackground(Application& app) {}
  virtual void willEnterForeground(Application& app) {}
  virtual void didBecomeActive(Application& app) {}
  virtual void willTerminate(Application& app) {}
};

enum class ApplicationState { Inactive, Active, Background };

class Application {
 public:
  static Application& shared();
  static void resetForTesting();  // a fresh application without a delegate

  std::shared_ptr<ApplicationDelegate> delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
  ApplicationState state() const { return state_; }

  // Launch: the delegate's launch handler, then the app becomes active. Returns the handler's answer.
  bool launch(const LaunchOptions& options = {});
  bool openURL(const std::optional<Url>& url, const std::optional<std::string>& sourceApplication = std::nullopt,
               const std::any& annotation = {});
  void receiveLocalNotification(const LocalNotification& notification);
  void registerDeviceToken(const std::vector<uint8_t>& token);
  void failToRegisterForRemoteNotifications(const std::string& error);
  void receiveMemoryWarning();
  void resignActive();     // active -> inactive
  void enterBackground();  // -> background
  void enterForeground();  // background -> inactive
  void becomeActive();     // -> active
  // Termination, the one ending of every way the app ends (its window closed, the page's exit, the
  // end of the console's input, SIGTERM and SIGINT): the delegate and observers hear of it, then the
  // main loop stops and applicationMain finishes the process's work. Once only: a later call does
  // nothing. `status` is what applicationMain returns.
  void terminate(int status = 0);
  bool isTerminating() const { return terminating_; }
  int exitStatus() const { return exitStatus_; }

  uint32_t supportedInterfaceOrientations(const Window* window);

  bool isNetworkActivityIndicatorVisible() const { return networkActivity_; }
  void setNetworkActivityIndicatorVisible(bool on) { networkActivity_ = on; }

 private:
  std::shared_ptr<ApplicationDelegate> delegate_;
  ApplicationState state_ = ApplicationState::Inactive;
  bool networkActivity_ = false;
  bool terminating_ = false;
  int exitStatus_ = 0;
};

// Runs the app: makes the delegate, launches, and runs the main loop until terminate() (SIGTERM and
// SIGINT call it too, with the status 128 + the signal's number) or MainQueue::stop(). Then the
// main queue shuts down (MainQueue::shutDown: nothing turns it again), the process's work is
// finished (finishAppWork) and the exit status returned: terminate()'s, else 0.
int applicationMain(const std::function<std::shared_ptr<ApplicationDelegate>()>& makeDelegate,
                    const LaunchOptions& options = {});

// The app's end is bounded: from the first termination of an app run by applicationMain (or the
// first termination signal, should the main queue not take it up) it has kEndLimit to finish.
// Past that, it names on standard error what it was waiting for, the stores commit what they keep
// (finishAppWork, itself given the same time), and the process ends with kEndOverranStatus.
inline constexpr std::chrono::seconds kEndLimit{30};
inline constexpr int kEndOverranStatus = 4;
// Starts the end's clock (once; only inside applicationMain) and names what the end waits for now.
void boundTheEnd(const char* waitingFor);
// A shorter bound, for tests that make an end stick.
void setEndLimitForTesting(std::chrono::milliseconds limit);

// The end of every ending, once the main loop has stopped: the queues that write into the home
// finish what they were handed (a sign-in's stores, the process report, the day log) and the
// stores commit what they keep, refreshes included.
void finishAppWork();

// Ends the process with `status` (kOutputLostStatus in place of 0 when standard output could not
// be written) once the app's work is finished: standard output is flushed, and
// nothing else of an ordinary exit runs (no destructors of static objects, which threads still
// running, such as a console blocked on its input, may use).
[[noreturn]] void exitProcess(int status);

// Names the application posts (the object is the application unless noted).
inline constexpr const char* kApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "UIApplicationDidReceiveMemoryWarningNotification";

// The main screen: bounds in points, scale, and whether the device is a phone or a tablet.
struct MainScreen {
  static Rect bounds();
  static double scale();
  static bool isPad();
};

}  // namespace platform
