#pragma once
// App URLs between the apps of one machine: which app handles which URL scheme, whether a URL can
// be opened, and opening it in the app that registered its scheme, which hears of it through the
// application's open-URL event with the opener's bundle identifier as the source application.
//
// Everything lives in the shared folder, so separate processes (separate apps) meet there:
//   AppUrls/Schemes          binary property list: scheme (lower case) -> bundle identifier
//   AppUrls/Inbox/<bundle>/  one file per URL waiting for that app: a binary property list
//                            { "url": text, "sourceApplication": text }, moved in whole by rename
//   AppUrls/.lock            held for every read-modify-write of the scheme table and every take
// An app registers the schemes of its bundle's URL types (a later registration of the same scheme
// by another app takes it over, as installing that app would). A running app watches its inbox
// (AppUrlReceiver; without inotify it looks every second) and replays each URL through
// Application::openURL on the main queue.
//
// Bundle identifiers are checked before they name a folder: 1 to 255 of [A-Za-z0-9.-_], never "."
// or "..". Files in an inbox are bounded (a URL is at most Url::kMaxLength); a damaged one is
// dropped, never delivered and never fatal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/Url.h"
#include "platform/sync/Locked.h"

namespace platform {

struct OpenedAppUrl {
  std::string url;
  std::optional<std::string> sourceApplication;
};

class AppUrls {
 public:
  static std::filesystem::path folder();  // AppFolders::shared()/"AppUrls"

  static bool isValidBundleIdentifier(std::string_view bundleId);

  // Registers `schemes` (case-insensitive, stored lower case) for the app `bundleId`. False for an
  // invalid bundle identifier or scheme, or when the table cannot be written.
  static bool registerSchemes(std::string_view bundleId, const std::vector<std::string>& schemes);
  // The running app's bundle (Bundle::main()): every scheme of every URL type.
  static bool registerMainBundleSchemes();
  // Drops every scheme of `bundleId`, as removing the app would.
  static bool unregisterApp(std::string_view bundleId);
  // The app that handles `scheme`, when one registered it.
  static std::optional<std::string> appForScheme(std::string_view scheme);

  // True when some app handles the URL's scheme.
  static bool canOpenURL(const Url& url);
  // Hands the URL to the app that handles its scheme, with the running app's bundle identifier as
  // the source application. False when no app handles it or it could not be delivered.
  static bool openURL(const Url& url);
  // The same with an explicit source (the second-app helper plays several apps).
  static bool openURL(const Url& url, const std::optional<std::string>& sourceApplication);

  // Takes (removes and returns) the URLs waiting for `bundleId`, oldest first.
  static std::vector<OpenedAppUrl> takeInbox(std::string_view bundleId);
  // Waits until at least one URL is waiting for `bundleId` and takes them; empty on time-out.
  static std::vector<OpenedAppUrl> waitForInbox(std::string_view bundleId, std::chrono::milliseconds timeout);
};

// Watches one app's inbox on a thread of its own and replays every URL that arrives through
// Application::shared().openURL on the main queue, in the order they were opened. URLs waiting
// when it starts are replayed too. Destruction stops the watch (URLs arriving later wait).
// When inotify cannot watch the inbox (the user's limit of instances or watches reached), the start
// says so in the system log and the receiver looks into the inbox every second instead.
// An inbox that goes while the app runs (removed, moved away, or with the folders above it under
// the shared folder) is made again, owner-only, and watched anew, with a line in the system log;
// while it cannot be (a file has its name), the system log says so once and the receiver looks for
// it every lookEvery() until it can, then says it is back. While it is there but inotify refuses to
// watch it or a folder above it again (the watch limit reached, a folder that cannot be read), the
// system log says so once and the receiver looks into it every lookEvery(), waking for nothing else,
// until a look can watch it again. What waited in it meanwhile is replayed.
class AppUrlReceiver {
 public:
  static constexpr std::chrono::milliseconds kLookEvery{1000};

  // The running app's bundle identifier by default. Null, said in the system log, when there is no
  // inbox to read (no valid bundle identifier, no folder, no thread's stop descriptor).
  static std::unique_ptr<AppUrlReceiver> start(std::optional<std::string> bundleId = std::nullopt);
  ~AppUrlReceiver();
  AppUrlReceiver(const AppUrlReceiver&) = delete;
  AppUrlReceiver& operator=(const AppUrlReceiver&) = delete;

  const std::string& bundleIdentifier() const { return bundleId_; }
  // False when arrivals are found by looking every lookEvery() rather than heard from inotify: for
  // the whole run when inotify refused at the start, else while the inbox is gone and cannot be made,
  // or cannot be watched again.
  bool watching() const { return watching_.load(); }
  std::chrono::milliseconds lookEvery() const { return lookEvery_; }

  // Tests: later starts find inotify refused, as at the user's limit of instances (EMFILE), and look at
  // this interval; none restores the watch.
  static void refuseWatchForTesting(std::optional<std::chrono::milliseconds> lookEvery);

  // Tests: an inotify call of the receivers (those running and later starts) that fails with `error`,
  // as the kernel can answer it, after `passing` calls of its kind went through (1: the start's watch
  // goes through, and the one made again after the inbox went is refused), every time until lifted
  // with none. A start while it is set looks every `lookEvery` whenever it cannot watch.
  enum class InotifyCall { Init, WatchInbox, WatchInboxFolder, WatchAppUrlsFolder };
  struct InotifyRefusal {
    InotifyCall call = InotifyCall::Init;
    int error = 0;
    int passing = 0;
    std::chrono::milliseconds lookEvery = kLookEvery;
  };
  static void refuseInotifyForTesting(std::optional<InotifyRefusal> refusal);

  // Tests: what the receiver's thread did so far: the times its wait ended, and of those the times
  // it ended because the next look was due (one that does not watch, idling, wakes for nothing else).
  struct Activity {
    uint64_t wakeUps = 0;
    uint64_t looks = 0;
  };
  Activity activityForTesting() const { return activity_.get(); }

 private:
  AppUrlReceiver(std::string bundleId, int inotifyFd, std::vector<int> watches, int stopFd,
                 std::chrono::milliseconds lookEvery);
  void run();
  // Drops the watches (the inbox, or a folder above it, went).
  void unwatch();
  // Makes the inbox again when it is missing and watches it anew; says in the system log what it
  // did, or once why it cannot. False while the inbox cannot be made; true when it is there, watched
  // or not.
  bool restoreInbox(bool wentAway);
  // Reads what inotify queued: whether a current watch went, or events were lost.
  void readEvents(bool& wentAway, bool& overflow);

  std::string bundleId_;
  std::filesystem::path inbox_;
  int inotifyFd_ = -1;        // -1: inotify refused at the start, looking every lookEvery_ for the whole run
  std::vector<int> watches_;  // the inbox's watch, then its folders' up to AppUrls; empty while it cannot be watched
  // What the system log said last of a problem, and not yet that it is over: the inbox cannot be made
  // again, or it cannot be watched again.
  enum class Said { Nothing, CannotMake, CannotWatch };
  Said said_ = Said::Nothing;
  std::atomic<bool> watching_{false};
  int stopFd_ = -1;
  std::chrono::milliseconds lookEvery_;
  Locked<Activity> activity_;
  std::thread thread_;
};

}  // namespace platform
