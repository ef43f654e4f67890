#pragma once
// A scriptable HTTP/1.1 server on a loopback address (127.0.0.x, ephemeral port), one request per
// connection unless asked to keep them. Replies come from a script taken in order (the last one repeats) or from a
// handler: a status with a body, a body shorter than its announced length, a late answer or body, silence, a close
// without answer, or a reset. Every request is kept, in the order it arrived.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/TcpPeer.h"

namespace kuile::test {

struct HttpPeerRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<uint8_t> body;
};

struct HttpPeerReply {
  enum class Kind { Answer, Silence, Close, Reset };
  Kind kind = Kind::Answer;
  int status = 200;
  std::vector<uint8_t> body;
  // Announced length when it differs from the body's: the connection ends after the body.
  std::optional<std::size_t> announcedLength;
  std::chrono::milliseconds delay{0};  // before answering
  // When set, the head goes alone and the body only once this says so (it waits, bounded; false ends
  // the connection instead). Otherwise the head and the body go in one write.
  std::function<bool()> bodyAfter;

  static HttpPeerReply answer(int status, std::vector<uint8_t> body = {}) {
    HttpPeerReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static HttpPeerReply silence() {
    HttpPeerReply r;
    r.kind = Kind::Silence;
    return r;
  }
  static HttpPeerReply close() {
    HttpPeerReply r;
    r.kind = Kind::Close;
    return r;
  }
  static HttpPeerReply reset() {
    HttpPeerReply r;
    r.kind = Kind::Reset;
    return r;
  }
  HttpPeerReply after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  HttpPeerReply withBodyAfter(std::function<bool()> until) && {
    bodyAfter = std::move(until);
    return std::move(*this);
  }
};

class ScriptedHttpPeer {
 public:
  using Handler = std::function<HttpPeerReply(const HttpPeerRequest&)>;

  explicit ScriptedHttpPeer(std::string address = "127.0.0.1", uint16_t port = 0);
  ~ScriptedHttpPeer();

  uint16_t port() const { return listener_->port(); }
  const std::string& address() const { return listener_->address(); }

  // Replies for requests in order; the last one repeats. Without script or handler: 404.
  void script(std::vector<HttpPeerReply> replies);
  // A handler answers every request instead of the script.
  void setHandler(Handler handler);

  // Answers keep the connection open for the client's next request (HTTP/1.1 keep-alive).
  void keepConnections() { keep_ = true; }
  std::size_t connectionCount() const { return listener_->connectionCount(); }

  std::vector<HttpPeerRequest> requests() const;
  // Waits (bounded) until `n` requests have come.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void serve(int fd);

  mutable std::mutex mutex_;
  std::vector<HttpPeerReply> script_;
  std::size_t next_ = 0;
  Handler handler_;
  std::vector<HttpPeerRequest> requests_;
  std::atomic<bool> keep_{false};
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace kuile::test
