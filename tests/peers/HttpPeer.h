#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (or another loopback address) with an ephemeral port, running on a thread of its
// own. Each path answers from a script of replies taken in order (the last one repeats), so a test can say "drop the
// connection twice, then serve the page"; paths without a script are served from a folder when one is given, else 404.
// One request per connection ("Connection: close").

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/peers/TcpPeer.h"
#include "tests/support/Bounded.h"

namespace kuile::test {

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop = false;  // close the connection without answering: the client sees a failed load
  std::chrono::milliseconds delay{0};

  static HttpReply ok(std::string body, std::string contentType = "text/html; charset=utf-8");
  static HttpReply withStatus(int code, std::string body = "");
  static HttpReply dropped();
};

struct HttpRequestSeen {
  std::string method;
  std::string target;                          // as sent: path with query
  std::string path;                            // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpPeer {
 public:
  explicit HttpPeer(std::string address = "127.0.0.1");  // listening when constructed
  ~HttpPeer();                                           // stops the thread
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  uint16_t port() const { return listener_->port(); }
  // "http://127.0.0.1:<port>" ("http://[::1]:<port>") followed by `path` (which should start with "/").
  std::string url(std::string_view path = "/") const;

  void script(const std::string& path, std::vector<HttpReply> replies);
  void serve(const std::string& path, HttpReply reply) { script(path, {std::move(reply)}); }
  void serveFolder(std::filesystem::path dir);

  // While held, every answer waits (its request already recorded) until releaseReplies or the peer
  // goes, at most kLongestHold: a test ends its client while a request is under way.
  void holdReplies();
  void releaseReplies();
  static constexpr std::chrono::seconds kLongestHold{120};

  std::vector<HttpRequestSeen> requests() const;
  std::size_t requestCount(std::string_view path) const;

 private:
  void handle(int fd);
  // Records the request; `held`: its answer waits for releaseReplies.
  HttpReply replyFor(const HttpRequestSeen& request, bool& held);

  mutable std::mutex mutex_;
  std::condition_variable closing_;  // cuts a delayed reply short when the peer goes
  bool closed_ = false;
  bool holding_ = false;
  Gate released_;  // opened by releaseReplies and by the peer's end
  std::map<std::string, std::vector<HttpReply>> scripts_;
  std::optional<std::filesystem::path> folder_;
  std::vector<HttpRequestSeen> seen_;
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace kuile::test
