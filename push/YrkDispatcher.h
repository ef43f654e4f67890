#pragma once
// The push client's HTTP path: a POST whose body has a three-byte head (4 plain, 6 gzip; 16-bit
// length) and whose reply's first byte flags the payload from offset 3 (4 data, 2 compressed).
// Typed sends run one at a time on the dispatcher's queue "HttpDispatcher"; one handed in while the
// dispatcher is being destroyed is dropped (its destructor waits for those already queued).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/QueueDoor.h"

namespace yrk {

class YrkDispatcher {
 public:
  static YrkDispatcher& getInstance();
  YrkDispatcher();
  ~YrkDispatcher();
  void close() {}

  // The framed body of a text; nullopt when it cannot be compressed.
  static std::optional<std::vector<uint8_t>> frameBody(const std::string& text);
  enum class ReplyStatus { Data, NoData, Failed };
  // The reply data of a framed reply; `out` set for Data.
  static ReplyStatus readReply(std::span<const uint8_t> reply, std::vector<uint8_t>& out);

  void requestLite(const std::string& url, const std::string& body);
  // The framed post; true with `reply` set (nullopt when the reply had no data) on success.
  bool yrkRequest(const std::string& url, const std::string& body, std::optional<std::string>* reply);
  // Queues a typed send ("TOKEN", "APP", "LOGOUTAPP") to the push service's HTTP endpoint.
  void yrkSend(std::string body, std::string sendType);
  // The endpoint of the push settings.
  static std::string endpoint();
  // The speed-test target list as URL texts (the same rule as the analytics client's).
  static std::vector<std::string> splitSpeedString(const std::string& text);

  std::vector<uint8_t> data;
  const std::shared_ptr<platform::DispatchQueue>& queue() const { return door_.queue(); }

 private:
  void sendNow(const std::string& body, const std::string& sendType);
  platform::QueueDoor door_;  // the typed sends, which use the dispatcher
};

}  // namespace yrk
