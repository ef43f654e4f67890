#include "platform/net/TcpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/log/SystemLog.h"
#include "tests/peers/TcpPeer.h"
#include "tests/platform/net/TcpSocketTest.h"
#include "tests/support/Bounded.h"
#include "tests/support/CountingBytes.h"

namespace {

using kuile::test::countingBytes;
using kuile::test::Events;
using kuile::test::Gate;
using kuile::test::kClosedByPeer;
using kuile::test::kResetByPeer;
using kuile::test::shrinkSendBufferTo;
using kuile::test::TcpPeer;
using kuile::test::TcpPeerStep;
using kuile::test::TcpSocketTest;
using platform::TcpSocket;
using platform::TcpSocketDelegate;
using namespace std::chrono_literals;

TEST_P(TcpSocketTest, QueuedWritesAndReadsRunInOrderWithTheirTags) {
  TcpPeer peer("127.0.0.2");
  peer.script(
      {TcpPeerStep::read(30), TcpPeerStep::send(countingBytes(24)), TcpPeerStep::waitFor(50ms), TcpPeerStep::close()});
  TcpSocket socket(events.delegate, queue);
  socket.setIoOnDelegateQueue(GetParam());
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
  // Asked while connecting: served once connected.
  socket.write(countingBytes(10), 5, 11);
  socket.write(countingBytes(20, 50), 5, 12);
  socket.readToLength(4, 5, 21);
  socket.readToLength(20, 5, 22);
  ASSERT_TRUE(events.waitFor(6));
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "wrote 11", "wrote 12", "read 21 4",
                                                         "read 22 20", kClosedByPeer}));
  EXPECT_EQ(events.data[1], countingBytes(20, 5));
  std::vector<uint8_t> sent = countingBytes(10);
  auto second = countingBytes(20, 50);
  sent.insert(sent.end(), second.begin(), second.end());
  EXPECT_EQ(peer.received().at(0), sent);
  EXPECT_TRUE(socket.isDisconnected());
}

TEST_P(TcpSocketTest, RefusedConnectionEndsInOneError) {
  TcpSocket socket(events.delegate, queue);
  socket.setIoOnDelegateQueue(GetParam());
  ASSERT_TRUE(socket.connect("127.0.0.1", kuile::test::closedLoopbackPort(), 5));
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"error PosixErrorDomain " + std::to_string(ECONNREFUSED)}));
  EXPECT_FALSE(socket.isConnected());
}

TEST_P(TcpSocketTest, ReadTimeOutFollowsTheClockAndClosesOnce) {
  platform::ScopedManualClock clock;
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::silence()});
  TcpSocket socket(events.delegate, queue);
  socket.setIoOnDelegateQueue(GetParam());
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

// A read asked inside a sync onto the I/O queue starts there at once, clock and all, and ends at its
// deadline as any other.
TEST(TcpSocketReadClock, AReadAskedInsideASyncTimesOutAtItsDeadline) {
  platform::ScopedManualClock clock;
  auto queue = platform::DispatchQueue::create("socket delegate");
  Events ev;
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::silence()});
  TcpSocket socket(ev.delegate, queue);
  socket.setIoOnDelegateQueue(true);
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 0));
  ASSERT_TRUE(ev.waitFor(1));
  queue->sync([&] { socket.readToLength(16, 3, 1); });
  EXPECT_EQ(clock.clock().pendingCount(), 1u);
  clock.advance(2999ms);
  queue->sync([] {});
  EXPECT_EQ(ev.snapshot().size(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(ev.waitFor(2));
  EXPECT_EQ(ev.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "error TcpSocketErrorDomain 4"}));
}

// One timer serves every read of a connection: a read served in time must neither end a later read
// at the old deadline nor let a later read with a shorter time-out run past its own. The I/O runs on
// the delegate queue here, so a sync on it shows what the socket has done.
TEST(TcpSocketReadClock, EachReadTimesOutAtItsOwnDeadline) {
  struct Case {
    double secondTimeout;
    std::vector<std::chrono::milliseconds> steps;  // from when the second read starts; the last ends it
  };
  for (const Case& c : {Case{3, {1000ms, 1999ms, 1ms}}, Case{0.5, {499ms, 1ms}}}) {
    SCOPED_TRACE(c.secondTimeout);
    platform::ScopedManualClock clock;
    auto queue = platform::DispatchQueue::create("socket delegate");
    Events ev;
    TcpPeer peer("127.0.0.2");
    peer.script({TcpPeerStep::read(1), TcpPeerStep::send(countingBytes(4)), TcpPeerStep::silence()});
    TcpSocket socket(ev.delegate, queue);
    socket.setIoOnDelegateQueue(true);
    ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 0));
    ASSERT_TRUE(ev.waitFor(1));
    // The first read waits (its timer set) before the peer is asked for the bytes.
    socket.readToLength(4, 3, 1);
    queue->sync([] {});
    socket.write(countingBytes(1), 5, 9);
    ASSERT_TRUE(ev.waitFor(3));  // wrote, read
    clock.advance(2s);
    socket.readToLength(4, c.secondTimeout, 2);
    queue->sync([] {});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(ev.snapshot().size(), 3u) << "ended before step " << i;
      clock.advance(c.steps[i]);
      queue->sync([] {});
    }
    ASSERT_TRUE(ev.waitFor(4));
    EXPECT_EQ(ev.snapshot().back(), "error TcpSocketErrorDomain 4");
  }
}

TEST_P(TcpSocketTest, DisconnectAnnouncesOnceAndDropsWhatCameBefore) {
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::send(countingBytes(64)), TcpPeerStep::silence()});
  TcpSocket socket(events.delegate, queue);
  socket.setIoOnDelegateQueue(GetParam());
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

TEST_P(TcpSocketTest, WritesOnAConnectedSocketArriveWholeAndInOrder) {
  // The second write is more than the system takes at once (the client's send buffer shrunk, the
  // peer's receive buffer fixed): its rest goes out on the socket's thread, and the third write must
  // wait behind it. No time-outs: this is about order, and a machine loaded with copies of this
  // program moves the bytes slowly.
  const std::vector<uint8_t> small = countingBytes(10), large = countingBytes(1 << 20, 7), last = countingBytes(30, 90);
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::receiveBuffer(64 << 10), TcpPeerStep::waitFor(50ms),
               TcpPeerStep::read(small.size() + large.size() + last.size()), TcpPeerStep::send(countingBytes(1)),
               TcpPeerStep::silence()});
  TcpSocket socket(events.delegate, queue);
  socket.setIoOnDelegateQueue(GetParam());
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
  ASSERT_TRUE(events.waitFor(1));
  ASSERT_GE(shrinkSendBufferTo(peer), 0);
  socket.write(small, 0, 1);
  socket.write(large, 0, 2);
  socket.write(last, 0, 3);
  socket.readToLength(1, 0, 9);
  // The bound is only a safety net.
  ASSERT_TRUE(events.waitFor(5, 120s));
  EXPECT_EQ(events.snapshot(),
            (std::vector<std::string>{"connected 127.0.0.2", "wrote 1", "wrote 2", "wrote 3", "read 9 1"}));
  std::vector<uint8_t> sent = small;
  sent.insert(sent.end(), large.begin(), large.end());
  sent.insert(sent.end(), last.begin(), last.end());
  const auto received = peer.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == sent);
}

TEST_P(TcpSocketTest, WritesAskedInsideASyncOntoTheQueueGoOutInOrder) {
  // Writes asked inside a sync onto the delegate queue go out in order, a write after the sync
  // behind them, and the reply is read.
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::read(60), TcpPeerStep::send(countingBytes(4)), TcpPeerStep::silence()});
  TcpSocket socket(events.delegate, queue);
  socket.setIoOnDelegateQueue(GetParam());
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
  ASSERT_TRUE(events.waitFor(1));
  ASSERT_EQ(queue->sync([&] {
    socket.write(countingBytes(10), 5, 1);
    socket.write(countingBytes(20, 11), 5, 2);
    socket.readToLength(4, 5, 9);
  }),
            platform::SyncResult::Ok);
  socket.write(countingBytes(30, 31), 5, 3);
  ASSERT_TRUE(events.waitFor(5));
  EXPECT_EQ(events.snapshot(),
            (std::vector<std::string>{"connected 127.0.0.2", "wrote 1", "wrote 2", "wrote 3", "read 9 4"}));
  EXPECT_EQ(peer.received().at(0), countingBytes(60));
}

TEST_P(TcpSocketTest, BytesReceivedAheadAreHandedOutBeforeThePeersEnd) {
  // One reply, then the end: the first read takes its head, a later read the rest, and the end is
  // announced only after it. A read asking more than is left ends in the peer's end alone.
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::send(countingBytes(24)), TcpPeerStep::close()});
  for (const std::size_t second : {std::size_t{20}, std::size_t{30}}) {
    Events ev;
    TcpSocket socket(ev.delegate, queue);
    socket.setIoOnDelegateQueue(GetParam());
    ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
    socket.readToLength(4, 5, 1);
    ASSERT_TRUE(ev.waitFor(2));
    // Give the peer's end time to arrive while 20 bytes are still unread: it must wait for them.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ev.snapshot().size(), 2u) << "the end came before the bytes ahead of it";
    socket.readToLength(second, 5, 2);
    if (second == 20) {
      ASSERT_TRUE(ev.waitFor(4));
      EXPECT_EQ(ev.snapshot(),
                (std::vector<std::string>{"connected 127.0.0.2", "read 1 4", "read 2 20", kClosedByPeer}));
      EXPECT_EQ(ev.data.at(1), countingBytes(20, 5));
    } else {
      ASSERT_TRUE(ev.waitFor(3));
      EXPECT_EQ(ev.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "read 1 4", kClosedByPeer}));
    }
    EXPECT_TRUE(socket.isDisconnected());
    queue->sync([] {});  // `ev` goes at the end of the round: let its last callback finish
  }
}

// A didRead that throws, handed over in place by the item that took the bytes in: it fails as a queue
// item fails (logged as the queue logs one, the queue going on), and the read served with it by the
// same arrival still reaches the delegate. The socket serves the next exchange as before.
struct MarkServed {
  static inline Gate go;
  static inline Events* events = nullptr;
  static void at(TcpSocket::TestPoint point) {
    if (point == TcpSocket::TestPoint::Served) events->add("served");
  }
};

TEST(TcpSocketDelegate, ADidReadThatThrowsFailsAloneAndTheReadServedAfterItArrives) {
  platform::SystemLogCapture log;
  auto queue = platform::DispatchQueue::create("socket delegate");
  Events ev;
  auto plain = ev.delegate->didRead;
  ev.delegate->didRead = [&ev, plain](std::vector<uint8_t> d, long tag) {
    if (tag == 1) {
      ev.add("read 1 threw");
      throw std::runtime_error("the delegate refused the read");
    }
    plain(std::move(d), tag);
  };
  MarkServed::go.close();
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::await([] { return MarkServed::go.wait(); }), TcpPeerStep::send(countingBytes(8)),
               TcpPeerStep::read(1), TcpPeerStep::send(countingBytes(4, 8)), TcpPeerStep::silence()});
  TcpSocket socket(ev.delegate, queue);
  socket.setIoOnDelegateQueue(true);
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
  ASSERT_TRUE(ev.waitFor(1));
  socket.readToLength(4, 5, 1);
  socket.readToLength(4, 5, 2);
  queue->sync([] {});  // both reads wait on the socket's thread, no event of the socket's on the queue
  MarkServed::events = &ev;
  TcpSocket::setTestPointHookForTesting(&MarkServed::at);
  MarkServed::go.open();
  ASSERT_TRUE(ev.waitFor(4));
  TcpSocket::setTestPointHookForTesting(nullptr);
  // Both in place: called inside the item that took the 8 bytes in, before it ended.
  EXPECT_EQ(ev.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "read 1 threw", "read 2 4", "served"}));
  EXPECT_NE(log.text().find("dispatch: work on queue 'socket delegate' threw: the delegate refused the read\n"),
            std::string::npos)
      << log.text();
  socket.write({0x01}, 5, 7);
  socket.readToLength(4, 5, 3);
  ASSERT_TRUE(ev.waitFor(6));
  const auto lines = ev.snapshot();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{"wrote 7", "read 3 4"}));
  EXPECT_EQ(ev.data.back(), countingBytes(4, 8));
  EXPECT_EQ(queue->sync([] {}), platform::SyncResult::Ok);
}

TEST_P(TcpSocketTest, AStreamLongerThanOneReceiveArrivesWhole) {
  // Many times the socket's receive size, sent before the reads are asked and after: every byte
  // arrives once and in order, and the socket then waits for the peer again.
  constexpr std::size_t kLong = 300000;
  for (const bool readsFirst : {false, true}) {
    SCOPED_TRACE(readsFirst);
    Events ev;
    TcpPeer peer("127.0.0.2");
    peer.script({TcpPeerStep::read(1), TcpPeerStep::send(countingBytes(kLong)), TcpPeerStep::read(1),
                 TcpPeerStep::send(countingBytes(8, 7)), TcpPeerStep::silence()});
    TcpSocket socket(ev.delegate, queue);
    socket.setIoOnDelegateQueue(GetParam());
    ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
    ASSERT_TRUE(ev.waitFor(1));
    socket.write(countingBytes(1), 5, 0);
    if (!readsFirst) {
      ASSERT_TRUE(ev.waitFor(2));  // written: the stream is on its way
    }
    socket.readToLength(10, 5, 1);
    socket.readToLength(kLong - 10, 5, 2);
    ASSERT_TRUE(ev.waitFor(4));
    socket.write(countingBytes(1), 5, 0);
    socket.readToLength(8, 5, 3);
    ASSERT_TRUE(ev.waitFor(6));
    queue->sync([] {});  // `ev` goes at the end of the round: let its last callback finish
    std::lock_guard lock(ev.m);
    ASSERT_EQ(ev.data.size(), 3u);
    auto whole = ev.data[0];
    whole.insert(whole.end(), ev.data[1].begin(), ev.data[1].end());
    EXPECT_EQ(whole, countingBytes(kLong));
    EXPECT_EQ(ev.data[2], countingBytes(8, 7));
  }
}

TEST_P(TcpSocketTest, ReadsIssuedFromTheDelegateTakeBytesAlreadyReceived) {
  // The engine's pattern: the head's event asks for the body, on the delegate queue.
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::read(3), TcpPeerStep::send(countingBytes(16 + 104)), TcpPeerStep::silence()});
  TcpSocket socket(events.delegate, queue);
  socket.setIoOnDelegateQueue(GetParam());
  auto plain = events.delegate->didRead;
  events.delegate->didRead = [&, plain](std::vector<uint8_t> d, long tag) {
    EXPECT_TRUE(queue->isCurrent());
    if (tag == 1) socket.readToLength(104, 5, 2);
    plain(std::move(d), tag);
  };
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
  ASSERT_TRUE(events.waitFor(1));
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      const std::size_t seen = events.snapshot().size();
      socket.disconnect();
      ASSERT_TRUE(events.waitFor(seen + 1));
      ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
      ASSERT_TRUE(events.waitFor(seen + 2));
    }
    const std::size_t before = events.snapshot().size();
    socket.write(countingBytes(3), 5, 0);
    socket.readToLength(16, 5, 1);
    ASSERT_TRUE(events.waitFor(before + 3));
    const auto lines = events.snapshot();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              (std::vector<std::string>{"wrote 0", "read 1 16", "read 2 104"}));
    EXPECT_EQ(events.data.back(), countingBytes(104, 17));
  }
}

TEST_P(TcpSocketTest, BytesLeftByOneConnectionNeverAnswerTheNext) {
  TcpPeer peer("127.0.0.2");
  peer.script(
      std::vector<std::vector<TcpPeerStep>>{{TcpPeerStep::send(countingBytes(24)), TcpPeerStep::silence()},
                                            {TcpPeerStep::send(countingBytes(24, 100)), TcpPeerStep::silence()}});
  TcpSocket socket(events.delegate, queue);
  socket.setIoOnDelegateQueue(GetParam());
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
  socket.readToLength(4, 5, 1);
  ASSERT_TRUE(events.waitFor(2));  // 20 bytes of the first connection may be held ahead now
  socket.disconnect();
  ASSERT_TRUE(events.waitFor(3));
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
  ASSERT_TRUE(events.waitFor(4));
  socket.readToLength(20, 5, 2);
  ASSERT_TRUE(events.waitFor(5));
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "read 1 4", "disconnected",
                                                         "connected 127.0.0.2", "read 2 20"}));
  EXPECT_EQ(events.data.back(), countingBytes(20, 100));
}

// Only the owner's disconnect() is clean: a connection the peer ends is an error, to a read that
// waits for bytes (none or only some of them came), and with nothing waiting too. No time-outs in
// these cases: the end must come by itself.
TEST_P(TcpSocketTest, AConnectionThePeerEndsIsAnError) {
  struct Case {
    const char* name;
    std::vector<TcpPeerStep> peer;
    bool readWaits;  // a read of 4 bytes is asked first, then a write the peer reads before it ends
    std::string end;
  };
  const Case cases[] = {
      {"a read waits, the peer closes", {TcpPeerStep::read(1), TcpPeerStep::close()}, true, kClosedByPeer},
      {"a read waits, half its bytes come, the peer closes",
       {TcpPeerStep::read(1), TcpPeerStep::send(countingBytes(2)), TcpPeerStep::close()},
       true,
       kClosedByPeer},
      {"a read waits, the peer resets", {TcpPeerStep::read(1), TcpPeerStep::reset()}, true, kResetByPeer},
      {"nothing waits, the peer closes", {TcpPeerStep::close()}, false, kClosedByPeer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events ev;
    TcpPeer peer("127.0.0.2");
    peer.script(c.peer);
    TcpSocket socket(ev.delegate, queue);
    socket.setIoOnDelegateQueue(GetParam());
    ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
    std::vector<std::string> expected{"connected 127.0.0.2"};
    if (c.readWaits) {
      socket.readToLength(4, 0, 1);
      socket.write({0x01}, 0, 2);
      expected.emplace_back("wrote 2");
    }
    expected.push_back(c.end);
    ASSERT_TRUE(ev.waitFor(expected.size()));
    queue->sync([] {});  // anything after the end would have come by now
    EXPECT_EQ(ev.snapshot(), expected);
    EXPECT_TRUE(socket.isDisconnected());
  }
}

INSTANTIATE_TEST_SUITE_P(IoThread, TcpSocketTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "OnDelegateQueue" : "OwnThread";
});

TEST(TcpSocketErrors, UnreachableErrorsCarryThePhoneSystemNumbers) {
  EXPECT_EQ(platform::tcpPosixError(EHOSTUNREACH).code, 65);
  EXPECT_EQ(platform::tcpPosixError(ENETUNREACH).code, 51);
  EXPECT_EQ(platform::tcpPosixError(ECONNRESET).code, ECONNRESET);
  EXPECT_EQ(platform::tcpPosixError(EHOSTUNREACH).domain, platform::kTcpPosixErrorDomain);
}

// Threads of the process named `name`: a thread started from a queue's thread carries the queue's
// name until it names itself (asio's resolver thread never does).
std::size_t threadsNamed(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::ifstream(task.path() / "comm") >> comm;
    if (comm == name) ++count;
  }
  return count;
}

// A host given as an address is connected to as it is, with no look-up (the resolver's thread is
// not started); a name is still looked up. Both reach the peer and name the address connected to.
// The threads counted are those of the socket's queue: its own, and those started from it (the
// resolver's). The queue's name is new to the process in every round, since threads of earlier
// queues keep theirs: a parked worker until a queue takes it, an ended queue's resolver thread
// until that queue's context goes, after the round that made it.
TEST(TcpSocketHosts, AnAddressIsConnectedToWithoutALookupAndANameIsLookedUp) {
  struct Case {
    std::string host;
    bool address;
    std::string queue;
  };
  static std::atomic<int> round{0};
  const std::string n = std::to_string(++round);
  platform::ScopedManualClock clock;  // the system clock's timer thread would start from the socket's
  for (const Case& c : {Case{"127.0.0.2", true, "hostaddr" + n}, Case{"localhost", false, "hostname" + n}}) {
    SCOPED_TRACE(c.host);
    const std::string peerAddress = c.address ? c.host : "127.0.0.1";
    TcpPeer peer(peerAddress);
    peer.script({TcpPeerStep::send(countingBytes(4)), TcpPeerStep::close()});
    auto queue = platform::DispatchQueue::create(c.queue);
    Events events;
    TcpSocket socket(events.delegate, queue);
    socket.setIoOnDelegateQueue(true);
    ASSERT_TRUE(socket.connect(c.host, peer.port(), 5));
    socket.readToLength(4, 5, 1);
    ASSERT_TRUE(events.waitFor(3));
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"connected " + peerAddress, "read 1 4", kClosedByPeer}));
    EXPECT_EQ(threadsNamed(c.queue), c.address ? 1u : 2u);
  }
}

// A peer keeps its listener in a member that its serve() reads; a client connecting while the
// listener is still being made must not reach serve() before that member is set.
TEST(LoopbackListener, AClientConnectingBeforeStartIsServedOnlyOnceStarted) {
  std::atomic<int> served{0};
  Gate gate;
  kuile::test::LoopbackListener listener("127.0.0.2", [&](int fd) {
    ++served;
    ::close(fd);
    gate.open();
  });
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0) << std::strerror(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port());
  to.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  EXPECT_EQ(served.load(), 0) << "served before start(): no thread of the listener may run yet";
  listener.start();
  EXPECT_TRUE(gate.wait()) << "the early client was never served";
  EXPECT_EQ(served.load(), 1);
  ::close(client);
}

}  // namespace
