#pragma once
// The analytics client's public interface: class operations over one process-wide client. The
// host app starts it with its app key and reports page views, errors, custom events (plain, timed,
// with properties), accounts, monitor statistics and game users; the client follows the app's
// life-cycle notifications to end and resume page views and sessions.
//
// Events reported before the client exists wait (at most 128) and leave, in order, with the first
// event reported after it. The client is published before its start-up runs, because the start-up
// itself reports (the configuration holder's errors); `getInstance` may be re-entered from there.
//
// An app that keeps disk work off the way to its first page holds the start's store work
// (`holdStoreUntilReleased` before `startWithAppkey`): the client, its key and the launch's session
// (its id, its events and their times) are made at the start as always, while making the store,
// the stored server configuration, the user record, the store's launch work and every event
// reported meanwhile wait, in their order, on the task queue until `releaseStore`. The app's
// termination releases it too, so a quit right after the start still stores the launch's events.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/KwdEvent.h"
#include "analytics/KwdRecords.h"
#include "analytics/KwdSession.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/json/Json.h"
#include "platform/notify/NotificationCenter.h"

class Kwd {
 public:
  using Key = std::optional<std::string>;
  static constexpr const char* kCheckedSdkVersion = "1.4.1";
  static constexpr size_t kMaxPendingEvents = kKwdMaxPendingEvents;

  static Kwd& getInstance();
  // The client when it has been made, else nullptr.
  static Kwd* existingInstance();

  static void startWithAppkey(const std::optional<std::string>& appkey);
  static bool startWithAppkey(const std::optional<std::string>& appkey, const std::string& checkedSdkVersion);
  static void commitCachedStats(int32_t limit);
  // See the head of this file. Holding after the client's start-up has run holds nothing.
  static void holdStoreUntilReleased();
  static void releaseStore();

  static void trackDirectPageViewBegin(const std::optional<std::string>& page, const Key& appkey);
  static void trackDirectPageViewEnd(const std::optional<std::string>& page, const Key& appkey, bool isRealTime);
  static void trackPageViewBegin(const std::optional<std::string>& page, const Key& appkey = std::nullopt);
  static void trackPageViewEnd(const std::optional<std::string>& page, const Key& appkey = std::nullopt,
                               bool isRealTime = false);

  // An exception: its description and its call-stack symbols.
  struct Exception {
    std::string description;
    std::vector<std::string> callStackSymbols;
  };
  static void trackException(const std::optional<Exception>& exception, const Key& appkey = std::nullopt,
                             bool isRealTime = false);
  static void trackError(const std::optional<std::string>& error, const Key& appkey = std::nullopt,
                         bool isRealTime = false);

  static void trackCustomEvent(const std::optional<std::string>& eventID, const platform::Json::Array& args,
                               const Key& appkey = std::nullopt, bool isRealTime = false);
  static void trackCustomEventBegin(const std::optional<std::string>& eventID, const platform::Json::Array& args,
                                    const Key& appkey = std::nullopt);
  static void trackCustomEventEnd(const std::optional<std::string>& eventID, const platform::Json::Array& args,
                                  const Key& appkey = std::nullopt, bool isRealTime = false);
  static void trackCustomKeyValueEvent(const std::optional<std::string>& eventID, const platform::Json::Object& props,
                                       const Key& appkey = std::nullopt, bool isRealTime = false);
  static void trackCustomKeyValueEventBegin(const std::optional<std::string>& eventID,
                                            const platform::Json::Object& props, const Key& appkey = std::nullopt);
  static void trackCustomKeyValueEventEnd(const std::optional<std::string>& eventID,
                                          const platform::Json::Object& props, const Key& appkey = std::nullopt,
                                          bool isRealTime = false);

  static void startNewSession(bool isRealTime = false);
  static void stopSession();
  static void reportJy(const std::optional<std::string>& jy, const Key& appkey = std::nullopt, bool isRealTime = false);
  static void reportAccount(const std::optional<std::string>& account, uint32_t type,
                            const std::optional<std::string>& ext, const Key& appkey = std::nullopt,
                            bool isRealTime = false);
  static void reportAppMonitorStat(const std::shared_ptr<KwdAppMonitorStat>& stat, const Key& appkey = std::nullopt,
                                   bool isRealTime = false);
  static void trackGameUser(const std::optional<std::string>& uid, const std::optional<std::string>& world,
                            const std::optional<std::string>& level, const Key& appkey = std::nullopt,
                            bool isRealTime = false);
  static std::string getKwdUDID();

  // Timing keys: "buy[ab" for the id buy with the arguments a and b; "buy{level3" for the pair
  // level 3 (pairs in key order, so equal dictionaries give equal keys).
  static std::string getCustomeEventKey(const std::string& eventID, const platform::Json::Array& args);
  static std::string getCustomeKeyValueEventKey(const std::string& eventID, const platform::Json::Object& props);

  // Instance side.
  void handleCrashReport();
  void onWillApplicationWillTerminate();
  void onWillApplicationResignActive();
  void onDidApplicationBecomeActive();
  void onWillApplicationEnterForeground();
  void onWillApplicationEnterBackground();
  const std::shared_ptr<platform::DispatchQueue>& getTaskQueue() const { return queue_; }
  std::optional<std::string> kwdCurrentPage() const;
  std::optional<std::string> lastPage() const;

  // Drains the task queue, stops observing and forgets the client, the waiting events, the open
  // timings and the sessions (tests).
  static void resetForTesting();
  static size_t pendingEventCountForTesting();

  ~Kwd();
  Kwd(const Kwd&) = delete;
  Kwd& operator=(const Kwd&) = delete;

 private:
  Kwd();
  void init();
  void startStore();

  std::shared_ptr<platform::DispatchQueue> queue_;
  mutable std::mutex pageMutex_;
  std::optional<std::string> kwdCurrentPage_;
  std::optional<std::string> lastPage_;
  std::vector<platform::NotificationCenter::Token> observers_;
};
