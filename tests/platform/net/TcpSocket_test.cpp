#include "platform/net/TcpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/peers/TcpPeer.h"

namespace {

using kuile::test::TcpPeer;
using kuile::test::TcpPeerStep;
using platform::TcpSocket;
using platform::TcpSocketDelegate;
using platform::TcpSocketError;
using namespace std::chrono_literals;

std::vector<uint8_t> bytes(std::size_t n, uint8_t first = 1) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Writes each callback as a line.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::vector<uint8_t>> data;
  std::shared_ptr<TcpSocketDelegate> delegate = std::make_shared<TcpSocketDelegate>();

  Events() {
    delegate->didConnect = [this](const std::string& host, uint16_t) { add("connected " + host); };
    delegate->didRead = [this](std::vector<uint8_t> d, long tag) {
      {
        std::lock_guard lock(m);
        data.push_back(d);
      }
      add("read " + std::to_string(tag) + " " + std::to_string(d.size()));
    };
    delegate->didWrite = [this](long tag) { add("wrote " + std::to_string(tag)); };
    delegate->didDisconnect = [this](std::optional<TcpSocketError> e) {
      add(e ? "error " + e->domain + " " + std::to_string(e->code) : std::string("disconnected"));
    };
  }
  void add(std::string line) {
    {
      std::lock_guard lock(m);
      lines.push_back(std::move(line));
    }
    cv.notify_all();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, [&] { return lines.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return lines;
  }
};

// A loopback port with nobody listening.
uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class TcpSocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("socket delegate");
  Events events;
};

TEST_F(TcpSocketTest, QueuedWritesAndReadsRunInOrderWithTheirTags) {
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::read(30), TcpPeerStep::send(bytes(24)), TcpPeerStep::waitFor(50ms), TcpPeerStep::close()});
  TcpSocket socket(events.delegate, queue);
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
  // Asked while connecting: served once connected.
  socket.write(bytes(10), 5, 11);
  socket.write(bytes(20, 50), 5, 12);
  socket.readToLength(4, 5, 21);
  socket.readToLength(20, 5, 22);
  ASSERT_TRUE(events.waitFor(6));
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "wrote 11", "wrote 12", "read 21 4",
                                                        "read 22 20", "disconnected"}));
  EXPECT_EQ(events.data[1], bytes(20, 5));
  std::vector<uint8_t> sent = bytes(10);
  auto second = bytes(20, 50);
  sent.insert(sent.end(), second.begin(), second.end());
  EXPECT_EQ(peer.received().at(0), sent);
  EXPECT_TRUE(socket.isDisconnected());
}

TEST_F(TcpSocketTest, RefusedConnectionEndsInOneError) {
  TcpSocket socket(events.delegate, queue);
  ASSERT_TRUE(socket.connect("127.0.0.1", closedPort(), 5));
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"error PosixErrorDomain " + std::to_string(ECONNREFUSED)}));
  EXPECT_FALSE(socket.isConnected());
}

TEST_F(TcpSocketTest, ReadTimeOutFollowsTheClockAndClosesOnce) {
  platform::ScopedManualClock clock;
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::silence()});
  TcpSocket socket(events.delegate, queue);
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 0));
  ASSERT_TRUE(events.waitFor(1));
  socket.readToLength(16, 3, 1);
  // The read's timer is made on the socket's thread: wait (bounded) until it is set.
  for (int i = 0; i < 2000 && clock.clock().pendingCount() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.clock().pendingCount(), 1u);
  clock.advance(2s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.snapshot().size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(events.waitFor(2));
  clock.advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "error TcpSocketErrorDomain 4"}));
}

TEST_F(TcpSocketTest, DisconnectAnnouncesOnceAndDropsWhatCameBefore) {
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::send(bytes(64)), TcpPeerStep::silence()});
  TcpSocket socket(events.delegate, queue);
  EXPECT_FALSE(socket.connect("", peer.port(), 5));
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
  EXPECT_FALSE(socket.connect("127.0.0.2", peer.port(), 5)) << "connecting already";
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_TRUE(socket.isConnected());
  // Block the delegate queue so the read's event waits behind the disconnect.
  std::mutex gate;
  gate.lock();
  queue->async([&] { std::lock_guard g(gate); });
  socket.readToLength(64, 5, 1);
  std::this_thread::sleep_for(100ms);
  socket.disconnect();
  gate.unlock();
  ASSERT_TRUE(events.waitFor(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "disconnected"}));
  socket.disconnect();  // already closed: nothing more
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.snapshot().size(), 2u);
}

TEST(TcpSocketErrors, UnreachableErrorsCarryThePhoneSystemNumbers) {
  EXPECT_EQ(platform::tcpPosixError(EHOSTUNREACH).code, 65);
  EXPECT_EQ(platform::tcpPosixError(ENETUNREACH).code, 51);
  EXPECT_EQ(platform::tcpPosixError(ECONNRESET).code, ECONNRESET);
  EXPECT_EQ(platform::tcpPosixError(EHOSTUNREACH).domain, platform::kTcpPosixErrorDomain);
}

}  // namespace
