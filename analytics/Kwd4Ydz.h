#pragma once
// The open-platform build of the analytics client: class operations over one process-wide client
// of its own (queue "YdzVornexAnalysis", file "vornex_analysis_ydz.db", settings Kwd4YdzConfig)
// beside the full client, sharing no state with it. It has custom events (plain, timed, with
// properties), sessions, the addition event, report strategies 1 to 6 and the server's "rs" and
// "__HIBERNATE__". Every operation tests `statEnable` only; nothing is logged.
//
// Events go straight to the client's task queue (made on first use): there is no waiting list,
// no per-session cap and no real-time form.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/Kwd4YdzEvent.h"
#include "analytics/KwdScheduler.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/json/Json.h"
#include "platform/notify/NotificationCenter.h"

class KwdStore;
class Kwd4YdzDataConfigHolder;

// The entry of every event of this build into its report path.
void Kwd4YdzReportEvent(std::shared_ptr<Kwd4YdzEvent> event);

class Kwd4Ydz {
 public:
  static Kwd4Ydz& getInstance();
  static Kwd4Ydz* existingInstance();

  static void startWithAppkey(const std::optional<std::string>& appkey);
  static void trackCustomEvent(const std::optional<std::string>& eventID, const platform::Json::Array& args);
  static void trackCustomEventBegin(const std::optional<std::string>& eventID, const platform::Json::Array& args);
  static void trackCustomEventEnd(const std::optional<std::string>& eventID, const platform::Json::Array& args);
  static void trackCustomKeyValueEvent(const std::optional<std::string>& eventID, const platform::Json::Object& props);
  static void trackCustomKeyValueEventBegin(const std::optional<std::string>& eventID,
                                            const platform::Json::Object& props);
  static void trackCustomKeyValueEventEnd(const std::optional<std::string>& eventID,
                                          const platform::Json::Object& props);
  static void startNewSession();
  static void stopSession();
  static void reportJy(const std::optional<std::string>& jy);
  // Period 1440 minutes, strategy 5, channel "ReZevudiv", then the start with "Iydz" + the id.
  static void start4ReZevudiv(const std::string& openPlatformAppId);

  // The configuration holder once the task queue has made it (session events read it).
  static std::shared_ptr<Kwd4YdzDataConfigHolder> currentHolder();

  void onWillApplicationWillTerminate();
  void onWillApplicationResignActive();
  void onDidApplicationBecomeActive();
  void onWillApplicationEnterForeground();
  void onWillApplicationEnterBackground();
  const std::shared_ptr<platform::DispatchQueue>& getTaskQueue() const { return queue_; }
  const std::shared_ptr<KwdStore>& store() const { return store_; }
  const KwdScheduler& scheduler() const { return scheduler_; }
  std::optional<std::string> currentPage() const;
  void setCurrentPage(std::optional<std::string> page);

  // Drains the queues, stops observing and forgets the client, its timings and its sessions (tests).
  static void resetForTesting();
  // The session id now (tests).
  static uint32_t currentSessionIDForTesting();

  ~Kwd4Ydz();
  Kwd4Ydz(const Kwd4Ydz&) = delete;
  Kwd4Ydz& operator=(const Kwd4Ydz&) = delete;

 private:
  friend void Kwd4YdzReportEvent(std::shared_ptr<Kwd4YdzEvent> event);
  Kwd4Ydz();
  void init();

  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<KwdStore> store_;
  KwdScheduler scheduler_;
  mutable std::mutex mutex_;
  std::optional<std::string> currentPage_;
  std::shared_ptr<Kwd4YdzDataConfigHolder> holder_;
  std::vector<platform::NotificationCenter::Token> observers_;
};
