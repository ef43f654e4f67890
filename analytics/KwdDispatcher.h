#pragma once
// The upload of analytics events and the server-ordered speed test.
//
// A batch is the JSON array of event texts; from 256 bytes on it goes as a 4-byte big-endian
// length followed by its gzip stream; the whole payload is RC4-enciphered and posted on the
// dispatcher's serial queue, one post at a time. A reply object (deciphered when marked "rc4")
// goes to the reply handler, else to the build's default (the full build's configuration
// holder). A reply is capped; a 200 past the cap still delivers its batch, and the reply is
// ignored. One class serves both builds: the build descriptor gives the queue, the settings
// read at each post and whether log lines are written. It knows nothing of the store: a batch
// comes in as texts and leaves as one boolean to the caller's completion.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/KwdBuild.h"
#include "analytics/KwdEvent.h"
#include "analytics/KwdRecords.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/QueueDoor.h"
#include "platform/net/HttpClient.h"

class KwdDispatcher {
 public:
  static constexpr const char* kReportPath = "/mstat/report";
  static constexpr size_t kGzipThreshold = 256;

  static KwdDispatcher& getInstance();
  static void resetForTesting();  // drains the queue and forgets the dispatcher

  // The upload of `build` (the full build's by default).
  explicit KwdDispatcher(const KwdBuild& build = kKwdFullBuild);
  virtual ~KwdDispatcher();
  KwdDispatcher(const KwdDispatcher&) = delete;
  KwdDispatcher& operator=(const KwdDispatcher&) = delete;

  // Sends one event as a batch of one. A too long non-error event counts as delivered.
  void sendEvent(const std::shared_ptr<KwdEvent>& event, std::function<void(bool)> callback);
  // One synchronous post of a batch text; `reply` receives a non-empty 200 body.
  bool nsRequest(const std::string& batchText, std::optional<std::vector<uint8_t>>* reply);
  // Queues the post of the texts; nothing (no completion either) for an empty list, or while the
  // dispatcher is being destroyed (its destructor waits for the posts already queued).
  void send(std::vector<std::string> texts, std::function<void(bool)> callback);

  // "yyyy/MM/dd HH:mm:ss:SSS", local time.
  static std::string GetCurTime();
  // Tests one "http://host[:port]" target.
  KwdTestSpeed taSocket(const std::string& url);
  // "a,81;;b" -> {"http://a:81", "http://b"}.
  static std::vector<std::string> splitSpeedString(const std::string& text);
  // Tests the targets (at most the configured number) and leaves sp, cn and op in the settings.
  void speedTest(const std::string& text);

  // The body of a batch text before the cipher: the text, or the length and the gzip stream.
  // nullopt when compression fails. `encoding` receives the Content-Encoding value.
  static std::optional<std::vector<uint8_t>> framePayload(const std::string& batchText, std::string* encoding);
  static std::string batchText(const std::vector<std::string>& texts);
  // A 200 whose body ran past the reply cap: the server took the batch, only its reply is lost.
  static bool deliveredPastReplyCap(const platform::HttpClientResult& result);

  using ReplyHandler = std::function<void(const platform::Json&)>;
  // Where reply objects go; nullptr: the build's default.
  void setReplyHandler(ReplyHandler handler);

  const std::shared_ptr<platform::DispatchQueue>& queue() const { return door_.queue(); }

  // The app is ending: the post under way gives up within a second and later ones fail at once,
  // so their batches are kept as for any failed post and nothing waits for the network.
  void endUploads() { ending_.store(true); }
  bool uploadsEnded() const { return ending_.load(); }

 private:
  // A log line through `sink` (kwd::log or kwd::debugLog) when the build writes them.
  template <class... Args>
  void say(void (*sink)(const char*, ...), const char* format, Args... args) const;
  void deliverReply(const std::vector<uint8_t>& reply);

  const KwdBuild& build_;
  platform::QueueDoor door_;  // the posts, which use the dispatcher
  std::mutex handlerMutex_;
  ReplyHandler replyHandler_;
  std::atomic<bool> ending_{false};
};
