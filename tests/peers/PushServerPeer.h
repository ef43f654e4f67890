#pragma once
// A fake push service on loopback, written from the wire format on the test-side Kzo codec: it
// reads each 17-byte head (checks 50 0A, the length, the zero bytes, 01, the command and 00), reads
// and decodes the body, records the frame, and answers on the same connection from a script per
// command: result 0 with a body, another result code, exactly 17 bytes, fewer than 17 bytes, a
// reply split across two writes, a head and half of its body then a clean close, a clean close
// before the reply, a reset (SO_LINGER 0) instead of the reply, or silence. A connection serves
// frames until the client closes it, so the two-step exchanges get both answers on one connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/TcpPeer.h"
#include "tests/support/KzoCodec.h"

namespace kuile::test {

struct PushFrameSeen {
  std::size_t connection = 0;  // 1 for the first connection
  bool headOk = false;         // every fixed byte as it must be and the length right
  uint32_t random = 0;         // bytes 2-5, little-endian
  int command = -1;
  std::vector<uint8_t> frame;
  std::optional<std::vector<KzoNode>> fields;  // the decoded body
};

struct PushReply {
  enum class Kind { Result, HeadOnly, Short, Split, CutShort, CloseBeforeReply, Reset, Silence };
  Kind kind = Kind::Result;
  uint8_t code = 0;
  std::vector<uint8_t> body;

  static PushReply ok(std::vector<uint8_t> body = {}) { return {Kind::Result, 0, std::move(body)}; }
  static PushReply result(uint8_t c) { return {Kind::Result, c, {}}; }
  static PushReply headOnly() { return {Kind::HeadOnly, 0, {}}; }
  static PushReply shortReply() { return {Kind::Short, 0, {}}; }  // 10 bytes, then a close
  static PushReply split(std::vector<uint8_t> body) { return {Kind::Split, 0, std::move(body)}; }
  // The head announcing `body` and the first half of it, then a clean close.
  static PushReply cutShort(std::vector<uint8_t> body) { return {Kind::CutShort, 0, std::move(body)}; }
  static PushReply closeBeforeReply() { return {Kind::CloseBeforeReply, 0, {}}; }
  static PushReply reset() { return {Kind::Reset, 0, {}}; }
  static PushReply silence() { return {Kind::Silence, 0, {}}; }
};

class PushServerPeer {
 public:
  explicit PushServerPeer(std::string address = "127.0.0.1");  // a loopback address, ::1 included
  ~PushServerPeer();

  uint16_t port() const { return listener_->port(); }
  const std::string& address() const { return listener_->address(); }
  std::size_t connectionCount() const { return listener_->connectionCount(); }

  // Replies to a command, used in order; the last one repeats. Without any: ok() with an empty body.
  void script(int command, std::vector<PushReply> replies);
  std::vector<PushFrameSeen> frames() const;
  // Waits until `n` frames have come.
  bool waitForFrames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until every connection so far has ended.
  bool waitForClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // A reply frame as the service writes it.
  static std::vector<uint8_t> replyFrame(int command, uint8_t code, const std::vector<uint8_t>& body);

 private:
  void serve(int fd);
  PushReply nextReply(int command);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<int, std::deque<PushReply>> scripts_;
  std::vector<PushFrameSeen> frames_;
  std::size_t open_ = 0;
  std::size_t connections_ = 0;
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace kuile::test
