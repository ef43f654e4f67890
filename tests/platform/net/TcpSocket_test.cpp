#include "platform/net/TcpSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "tests/peers/TcpPeer.h"
#include "tests/support/CountingBytes.h"
#include "tests/support/EventLines.h"

namespace {

using kuile::test::countingBytes;
using kuile::test::TcpPeer;
using kuile::test::TcpPeerStep;
using platform::TcpSocket;
using platform::TcpSocketDelegate;
using platform::TcpSocketError;
using namespace std::chrono_literals;

// Writes each callback as a line.
struct Events : kuile::test::EventLines {
  std::mutex m;
  std::vector<std::vector<uint8_t>> data;  // what each read brought, under m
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
};

class TcpSocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("socket delegate");
  Events events;
};

TEST_F(TcpSocketTest, QueuedWritesAndReadsRunInOrderWithTheirTags) {
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::read(30), TcpPeerStep::send(countingBytes(24)), TcpPeerStep::waitFor(50ms),
               TcpPeerStep::close()});
  TcpSocket socket(events.delegate, queue);
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
  // Asked while connecting: served once connected.
  socket.write(countingBytes(10), 5, 11);
  socket.write(countingBytes(20, 50), 5, 12);
  socket.readToLength(4, 5, 21);
  socket.readToLength(20, 5, 22);
  ASSERT_TRUE(events.waitFor(6));
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "wrote 11", "wrote 12", "read 21 4",
                                                        "read 22 20", "disconnected"}));
  EXPECT_EQ(events.data[1], countingBytes(20, 5));
  std::vector<uint8_t> sent = countingBytes(10);
  auto second = countingBytes(20, 50);
  sent.insert(sent.end(), second.begin(), second.end());
  EXPECT_EQ(peer.received().at(0), sent);
  EXPECT_TRUE(socket.isDisconnected());
}

TEST_F(TcpSocketTest, RefusedConnectionEndsInOneError) {
  TcpSocket socket(events.delegate, queue);
  ASSERT_TRUE(socket.connect("127.0.0.1", kuile::test::closedLoopbackPort(), 5));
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
  peer.script({TcpPeerStep::send(countingBytes(64)), TcpPeerStep::silence()});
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
