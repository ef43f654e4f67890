#pragma once
// A scriptable TCP server on a loopback address (127.0.0.x, ephemeral port). Each accepted
// connection runs a script of steps in order on a thread of its own: read N bytes, send bytes,
// wait, wait for the test, fix its receive buffer, stay silent, close cleanly, or close with a
// reset. Connections take the scripts given in order; the last one repeats. What each connection
// read is kept for the test.
//
// LoopbackListener is the shared part: a listening socket with a stop pipe, used by every peer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ClosedPort.h"

namespace kuile::test {

// A port of 127.0.0.1 that nobody listens on (just given up by a socket bound to it), to refuse a
// connection.
uint16_t closedLoopbackPort();

// A listening socket on `address` (127.0.0.x, or ::1) whose connections each run `serve(fd)`, on a thread of their own
// or one after another on the accepting thread. Every wait of a connection should use
// waitReadable/sleepFor, which end at stop().
class LoopbackListener {
 public:
  enum class Connections {
    EachOnItsOwnThread,
    OneAtATime,  // a connection waits until the one before it is served; serve() closes the fd
  };

  // Port 0 takes a free one; another address may then reuse it (so peers on 127.0.0.2 and 127.0.0.3
  // can share a port, as servers of one list do).
  // Listens at once (a client connecting early waits in the backlog), but serves nothing before
  // start(): the owner first keeps the listener where its serve() can reach it.
  LoopbackListener(std::string address, std::function<void(int fd)> serve, uint16_t port = 0,
                   Connections connections = Connections::EachOnItsOwnThread);
  ~LoopbackListener();  // shutdown()
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  std::size_t connectionCount() const { return connections_.load(); }
  void start();
  void stop();
  // stop(), then joins every thread; the owner calls it before its own members go.
  void shutdown();
  bool stopping() const { return stopping_.load(); }

  // True when `fd` has bytes (or an end) within `timeout`; false on time-out or stop.
  bool waitReadable(int fd, std::chrono::milliseconds timeout) const;
  // Sleeps; false when stopped meanwhile.
  bool sleepFor(std::chrono::milliseconds d) const;
  // Reads exactly n bytes; false when the peer closed, stop came, or no byte came for `timeout` (a
  // client that keeps sending is waited for, however slow the machine: the bound is for a silent one).
  bool readExactly(int fd, std::size_t n, std::vector<uint8_t>& out, std::chrono::milliseconds timeout) const;
  static bool sendAll(int fd, const void* data, std::size_t n);
  // Closes with a reset (RST) instead of a clean end.
  static void resetAndClose(int fd);

 private:
  void acceptLoop();

  std::string address_;
  std::function<void(int)> serve_;
  Connections mode_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

struct TcpPeerStep {
  enum class Kind { Read, Send, Wait, Await, ReceiveBuffer, Silence, Close, Reset };
  Kind kind = Kind::Close;
  std::size_t readBytes = 0;  // for ReceiveBuffer, the buffer's size
  std::vector<uint8_t> data;
  std::chrono::milliseconds wait{0};
  std::function<bool()> until;

  static TcpPeerStep read(std::size_t n) { return {Kind::Read, n, {}, {}, {}}; }
  static TcpPeerStep send(std::vector<uint8_t> bytes) { return {Kind::Send, 0, std::move(bytes), {}, {}}; }
  static TcpPeerStep waitFor(std::chrono::milliseconds d) { return {Kind::Wait, 0, {}, d, {}}; }
  // Until the test lets the peer go on: `until` waits (bounded) and says whether it may; false ends
  // the script.
  static TcpPeerStep await(std::function<bool()> until) { return {Kind::Await, 0, {}, {}, std::move(until)}; }
  // Sets the connection's receive buffer (SO_RCVBUF) before the steps after it read: the window the
  // peer offers then stays as that buffer allows instead of growing as the peer reads, so a test
  // knows how much of a long write the system can hold while the peer does not read.
  static TcpPeerStep receiveBuffer(std::size_t bytes) { return {Kind::ReceiveBuffer, bytes, {}, {}, {}}; }
  // Holds the connection open, answering nothing, until the peer stops or the client closes.
  static TcpPeerStep silence() { return {Kind::Silence, 0, {}, {}, {}}; }
  static TcpPeerStep close() { return {Kind::Close, 0, {}, {}, {}}; }
  static TcpPeerStep reset() { return {Kind::Reset, 0, {}, {}, {}}; }
};

class TcpPeer {
 public:
  // Without a script a connection reads nothing and closes.
  explicit TcpPeer(std::string address = "127.0.0.1", uint16_t port = 0);
  ~TcpPeer();

  uint16_t port() const { return listener_->port(); }
  const std::string& address() const { return listener_->address(); }
  std::size_t connectionCount() const { return listener_->connectionCount(); }

  void script(std::vector<std::vector<TcpPeerStep>> perConnection);
  void script(std::vector<TcpPeerStep> steps) { script(std::vector<std::vector<TcpPeerStep>>{std::move(steps)}); }
  // The bytes each connection read, in the order the connections came.
  std::vector<std::vector<uint8_t>> received() const;

 private:
  void serve(int fd);

  mutable std::mutex mutex_;
  std::vector<std::vector<TcpPeerStep>> scripts_;
  std::size_t next_ = 0;
  std::vector<std::vector<uint8_t>> received_;
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace kuile::test
