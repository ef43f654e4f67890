#pragma once
// The open-platform build's upload: the full build's batch framing (JSON array, gzip from 256
// bytes, RC4) posted to this build's report address ("/jyconnectutil/sdk") on its own serial
// queue "Kwd4YdzHttpDispatcher". It writes no log lines; a reply object goes to the reply handler
// (this build's configuration holder).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/json/Json.h"

class Kwd4YdzDispatcher {
 public:
  static Kwd4YdzDispatcher& getInstance();
  static void resetForTesting();  // drains the queue and forgets the dispatcher

  Kwd4YdzDispatcher();

  // One synchronous post of a batch text; `reply` receives a non-empty 200 body, deciphered.
  bool nsRequest(const std::string& batchText, std::optional<std::vector<uint8_t>>* reply);
  // Queues the post of the texts; nothing (no completion either) for an empty list.
  void send(std::vector<std::string> texts, std::function<void(bool)> callback);

  using ReplyHandler = std::function<void(const platform::Json&)>;
  void setReplyHandler(ReplyHandler handler);

  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::mutex handlerMutex_;
  ReplyHandler replyHandler_;
};
