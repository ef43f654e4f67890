#include "platform/net/TcpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/log/SystemLog.h"
#include "tests/peers/TcpPeer.h"
#include "tests/support/Bounded.h"
#include "tests/support/CountingBytes.h"
#include "tests/support/EventLines.h"

namespace {

using kuile::test::countingBytes;
using kuile::test::Gate;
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

// A peer's end as the delegate hears it: clean, and reset.
const std::string kClosedByPeer = "error TcpSocketErrorDomain " + std::to_string(platform::kTcpClosedError);
const std::string kResetByPeer = "error PosixErrorDomain " + std::to_string(ECONNRESET);

// Every case runs with the socket's I/O on a thread of its own and on the delegate queue's thread.
class TcpSocketTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("socket delegate");
  Events events;
};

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

int clientDescriptorTo(const std::string& address, uint16_t port);
int shrinkSendBufferTo(const TcpPeer& peer);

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

// A read given while the one before it is still on its way to the socket's thread may reach that
// thread only after the earlier read took the reply and the peer's end was seen: the bytes it takes
// are the last, and the end must still be announced after them. The hook holds the second read's
// hand-over until then.
struct LateHandOver {
  static inline TcpSocket* socket = nullptr;
  static inline Events* events = nullptr;
  static void hold(long tag) {
    if (tag != 2) return;
    socket->write({0x01}, 5, 9);  // the peer answers this with the reply and its end
    events->waitFor(3);
    std::this_thread::sleep_for(100ms);  // for the end to be seen while the 20 bytes wait
  }
};

TEST_P(TcpSocketTest, TheEndIsAnnouncedAfterBytesTakenByAReadHandedOverLate) {
  TcpPeer peer("127.0.0.2");
  peer.script({TcpPeerStep::read(1), TcpPeerStep::send(countingBytes(24)), TcpPeerStep::close()});
  TcpSocket socket(events.delegate, queue);
  socket.setIoOnDelegateQueue(GetParam());
  ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
  ASSERT_TRUE(events.waitFor(1));
  LateHandOver::socket = &socket;
  LateHandOver::events = &events;
  TcpSocket::setReadHandOverHookForTesting(&LateHandOver::hold);
  socket.readToLength(4, 5, 1);
  socket.readToLength(20, 5, 2);
  TcpSocket::setReadHandOverHookForTesting(nullptr);
  ASSERT_TRUE(events.waitFor(5));
  EXPECT_EQ(events.snapshot(),
            (std::vector<std::string>{"connected 127.0.0.2", "wrote 9", "read 1 4", "read 2 20", kClosedByPeer}));
  EXPECT_EQ(events.data.at(1), countingBytes(20, 5));
  EXPECT_TRUE(socket.isDisconnected());
}

// A send made on the caller's thread, answered at once, so the socket's thread takes the answer in
// while the caller is still between its send and the write's didWrite. The hooks force one of the two
// ways the threads can go on from there: the socket's thread makes the reply's didRead while the
// caller is still held after its send (the didRead is held back with the send: neither posted nor
// handed over in place), or it is held itself until the caller has posted the didWrite (the didRead
// is then posted behind it). Either way the reply reaches the delegate after the didWrite.
struct AnswerDuringTheSend {
  enum class Held { TheSender, TheSocketsThread };
  static inline Held held = Held::TheSender;
  static inline Gate received, served, returned;
  static inline std::atomic<int> waitsMet{0};  // waits ended by the other thread, not by their bound
  static void at(TcpSocket::TestPoint point) {
    switch (point) {
      case TcpSocket::TestPoint::SentAtOnce:
        waitsMet += (held == Held::TheSender ? served.wait() : received.wait()) ? 1 : 0;
        break;
      case TcpSocket::TestPoint::Received:
        received.open();
        if (held == Held::TheSocketsThread) waitsMet += returned.wait() ? 1 : 0;
        break;
      case TcpSocket::TestPoint::Served: served.open(); break;
    }
  }
};

TEST_P(TcpSocketTest, AReplyTakenInWhileTheCallerStillSendsComesAfterItsDidWrite) {
  for (const auto held : {AnswerDuringTheSend::Held::TheSender, AnswerDuringTheSend::Held::TheSocketsThread}) {
    SCOPED_TRACE(held == AnswerDuringTheSend::Held::TheSender ? "the sender held" : "the socket's thread held");
    AnswerDuringTheSend::held = held;
    AnswerDuringTheSend::waitsMet = 0;
    for (Gate* gate : {&AnswerDuringTheSend::received, &AnswerDuringTheSend::served, &AnswerDuringTheSend::returned}) {
      gate->close();
    }
    Events ev;
    TcpPeer peer("127.0.0.2");
    peer.script({TcpPeerStep::read(4), TcpPeerStep::send(countingBytes(4)), TcpPeerStep::silence()});
    TcpSocket socket(ev.delegate, queue);
    socket.setIoOnDelegateQueue(GetParam());
    ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
    ASSERT_TRUE(ev.waitFor(1));
    socket.readToLength(4, 5, 2);
    TcpSocket::setTestPointHookForTesting(&AnswerDuringTheSend::at);
    socket.write(countingBytes(4), 5, 1);
    AnswerDuringTheSend::returned.open();
    ASSERT_TRUE(ev.waitFor(3));
    TcpSocket::setTestPointHookForTesting(nullptr);
    EXPECT_EQ(AnswerDuringTheSend::waitsMet, held == AnswerDuringTheSend::Held::TheSender ? 1 : 2)
        << "the threads did not meet as the case asks";
    EXPECT_EQ(ev.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "wrote 1", "read 2 4"}));
    queue->sync([] {});  // `ev` goes at the end of the round: let its last callback finish
  }
}

// The descriptor of this process's socket connected to `address`:`port` (the client's end, not the
// peer's), or -1: a test reaches the socket under test through the system, to shrink its buffer.
int clientDescriptorTo(const std::string& address, uint16_t port) {
  sockaddr_in want{};
  want.sin_family = AF_INET;
  want.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &want.sin_addr);
  const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in remote{}, local{};
    socklen_t remoteLength = sizeof remote, localLength = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
      continue;
    }
    if (same(remote, want) && !same(local, want)) return fd;
  }
  return -1;
}

// Shrinks the send buffer of this process's connection to `peer` (on 127.0.0.2), so that a long
// write is sent in part. Its descriptor, or -1.
int shrinkSendBufferTo(const TcpPeer& peer) {
  const int fd = clientDescriptorTo("127.0.0.2", peer.port());
  const int small = 4096;
  return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0 ? fd : -1;
}

// A write far longer than the system takes at once (the socket's send buffer shrunk, the peer not
// reading): the caller sends its first part and the socket's thread the rest. The peer answers after
// the first bytes it reads, and reads on only once the reply is taken in, so the write is still
// under way then. The reply must reach the delegate after that write's didWrite wherever it was
// taken in: while the caller is still held after its send, while the rest is on its way, or in a
// later write given whole to the socket's thread.
struct EarlyAnswer {
  static inline bool holdTheSender = false;
  static inline Gate written, served, readAll, done;
  static inline std::atomic<bool> forced{false};
  static inline int clientFd = -1;
  static void at(TcpSocket::TestPoint point) {
    if (point == TcpSocket::TestPoint::Served) served.open();
    if (point == TcpSocket::TestPoint::SentAtOnce && holdTheSender) forced = served.wait();
  }
};

// Connects `socket` to the peer and shrinks the client end's send buffer, so that a long write is
// sent in part; asks the reply's read (tag 9) and sets the test points. The client's descriptor, or
// -1 (the test then fails).
int connectWithASmallSendBuffer(TcpSocket& socket, Events& ev, const TcpPeer& peer, bool ioOnDelegateQueue) {
  socket.setIoOnDelegateQueue(ioOnDelegateQueue);
  if (!socket.connect("127.0.0.2", peer.port(), 5) || !ev.waitFor(1)) return -1;
  const int fd = shrinkSendBufferTo(peer);
  if (fd < 0) return -1;
  socket.readToLength(4, 20, 9);
  TcpSocket::setTestPointHookForTesting(&EarlyAnswer::at);
  return fd;
}

TEST_P(TcpSocketTest, AReplyToAWriteStillUnderWayComesAfterItsDidWrite) {
  enum class Answered { WhileTheCallerSends, WhileTheRestIsOnItsWay, DuringALaterWrite };
  struct Case {
    Answered when;
    const char* name;
  };
  // The shrunk send buffer and the peer's fixed receive buffer hold well under 200 KiB between them.
  constexpr std::size_t kLong = 1 << 20;
  for (const Case& c : {Case{Answered::WhileTheCallerSends, "while the caller sends"},
                        Case{Answered::WhileTheRestIsOnItsWay, "while the rest is on its way"},
                        Case{Answered::DuringALaterWrite, "during a later write"}}) {
    SCOPED_TRACE(c.name);
    EarlyAnswer::holdTheSender = c.when == Answered::WhileTheCallerSends;
    EarlyAnswer::forced = false;
    EarlyAnswer::written.close();
    EarlyAnswer::served.close();
    EarlyAnswer::readAll.close();
    const std::size_t writes = c.when == Answered::DuringALaterWrite ? 2 : 1;
    const std::size_t answerAfter = (writes - 1) * kLong + 4;
    std::vector<TcpPeerStep> steps{TcpPeerStep::receiveBuffer(64 << 10)};
    // The caller's send takes only what the buffers hold: the peer reads nothing until the writes were
    // asked, or, with the sender held right after its send, until that send has returned anyway.
    if (c.when != Answered::WhileTheCallerSends)
      steps.push_back(TcpPeerStep::await([] { return EarlyAnswer::written.wait(); }));
    steps.push_back(TcpPeerStep::read(answerAfter));
    steps.push_back(TcpPeerStep::send(countingBytes(4)));
    steps.push_back(TcpPeerStep::await([] {
      if (!EarlyAnswer::served.wait()) return false;
      // The reply is in: the rest may go out at the loopback's pace.
      const int large = 4 << 20;
      return ::setsockopt(EarlyAnswer::clientFd, SOL_SOCKET, SO_SNDBUF, &large, sizeof large) == 0;
    }));
    steps.push_back(TcpPeerStep::read(writes * kLong - answerAfter));
    steps.push_back(TcpPeerStep::await([] {
      EarlyAnswer::readAll.open();
      return true;
    }));
    steps.push_back(TcpPeerStep::silence());
    Events ev;
    TcpPeer peer("127.0.0.2");
    peer.script(steps);
    TcpSocket socket(ev.delegate, queue);
    EarlyAnswer::clientFd = connectWithASmallSendBuffer(socket, ev, peer, GetParam());
    ASSERT_GE(EarlyAnswer::clientFd, 0);
    std::vector<uint8_t> sent;
    for (std::size_t i = 0; i < writes; ++i) {
      auto data = countingBytes(kLong, static_cast<uint8_t>(i * 7));
      sent.insert(sent.end(), data.begin(), data.end());
      socket.write(std::move(data), 20, static_cast<long>(i + 1));
    }
    EarlyAnswer::written.open();
    ASSERT_TRUE(ev.waitFor(2 + writes, 60s));
    if (EarlyAnswer::holdTheSender) {
      EXPECT_TRUE(EarlyAnswer::forced) << "the reply was not taken in during the send";
    }
    std::vector<std::string> expected{"connected 127.0.0.2", "wrote 1"};
    if (writes == 2) expected.emplace_back("wrote 2");
    expected.emplace_back("read 9 4");
    EXPECT_EQ(ev.snapshot(), expected);
    // A didWrite means the system took the bytes, not that the peer read them. The peer read on only
    // once the reply was served: the hook stays until then (a reply handed over in place, or posted to
    // another thread, may reach the delegate before the point that says it was served).
    ASSERT_TRUE(EarlyAnswer::readAll.wait());
    TcpSocket::setTestPointHookForTesting(nullptr);
    const auto received = peer.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0] == sent);
    queue->sync([] {});  // `ev` goes at the end of the round: let its last callback finish
  }
}

// A write still under way when its connection ends makes no didWrite: what waited for it is let go
// then. A reply taken in before the write timed out reaches the delegate ahead of the error; one
// taken in before the caller gave the connection up is dropped with it, and the disconnect is
// announced at once.
TEST_P(TcpSocketTest, WhatWaitsForAWriteUnderWayIsLetGoWhenItsConnectionEnds) {
  enum class Ending { TheWriteTimesOut, TheCallerDisconnects };
  constexpr std::size_t kLong = 1 << 20;
  for (const Ending ending : {Ending::TheWriteTimesOut, Ending::TheCallerDisconnects}) {
    SCOPED_TRACE(ending == Ending::TheWriteTimesOut ? "the write times out" : "the caller disconnects");
    platform::ScopedManualClock clock;
    EarlyAnswer::holdTheSender = false;
    EarlyAnswer::written.close();
    EarlyAnswer::served.close();
    EarlyAnswer::done.close();
    Events ev;
    TcpPeer peer("127.0.0.2");
    // The peer reads nothing more until the round is over: the write cannot end but by the case's ending.
    peer.script({TcpPeerStep::receiveBuffer(64 << 10), TcpPeerStep::await([] { return EarlyAnswer::written.wait(); }),
                 TcpPeerStep::read(4), TcpPeerStep::send(countingBytes(4)),
                 TcpPeerStep::await([] { return EarlyAnswer::done.wait(); })});
    TcpSocket socket(ev.delegate, queue);
    EarlyAnswer::clientFd = connectWithASmallSendBuffer(socket, ev, peer, GetParam());
    ASSERT_GE(EarlyAnswer::clientFd, 0);
    socket.write(countingBytes(kLong), 10, 1);
    EarlyAnswer::written.open();
    // The reply is taken in while the rest of the write waits for the peer, its clock running.
    ASSERT_TRUE(EarlyAnswer::served.wait());
    TcpSocket::setTestPointHookForTesting(nullptr);
    if (ending == Ending::TheWriteTimesOut) {
      clock.advance(10s);
      ASSERT_TRUE(ev.waitFor(3));
      EXPECT_EQ(ev.snapshot(),
                (std::vector<std::string>{"connected 127.0.0.2", "read 9 4", "error TcpSocketErrorDomain 5"}));
    } else {
      socket.disconnect();
      ASSERT_TRUE(ev.waitFor(2));
      queue->sync([] {});  // the reply's event, let go with the disconnect, has run (and done nothing)
      EXPECT_EQ(ev.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "disconnected"}));
    }
    EXPECT_TRUE(socket.isDisconnected());
    EarlyAnswer::done.open();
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

// A reset met by a write: the system reports it to one call only, and whoever comes after finds just
// the end of the stream. The delegate hears the reset either way: when the caller's own send met it
// (the socket's thread held meanwhile, so it cannot find it first), and when it ends the rest of a
// long write the socket's thread sends.
struct ResetDuringAWrite {
  static inline Gate received, written;
  static void at(TcpSocket::TestPoint point) {
    if (point != TcpSocket::TestPoint::Received) return;
    received.open();
    (void)written.wait();
  }
};

// Waits (bounded) until the reset has reached the socket `fd` without taking its error.
bool resetArrived(int fd) {
  for (int i = 0; i < 1000; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) return true;
  }
  return false;
}

TEST_P(TcpSocketTest, AResetMetByAWriteIsAnnouncedAsTheReset) {
  {
    SCOPED_TRACE("the caller's send meets it");
    ResetDuringAWrite::received.close();
    ResetDuringAWrite::written.close();
    Gate resetNow;
    Events ev;
    TcpPeer peer("127.0.0.2");
    peer.script({TcpPeerStep::send(countingBytes(4)), TcpPeerStep::await([&] { return resetNow.wait(); }),
                 TcpPeerStep::reset()});
    TcpSocket socket(ev.delegate, queue);
    socket.setIoOnDelegateQueue(GetParam());
    ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
    ASSERT_TRUE(ev.waitFor(1));
    const int fd = clientDescriptorTo("127.0.0.2", peer.port());
    ASSERT_GE(fd, 0);
    TcpSocket::setTestPointHookForTesting(&ResetDuringAWrite::at);
    socket.readToLength(4, 0, 1);
    // The socket's thread is held with the reply taken in, before it looks at the connection again.
    ASSERT_TRUE(ResetDuringAWrite::received.wait());
    resetNow.open();
    ASSERT_TRUE(resetArrived(fd));
    socket.write(countingBytes(8), 0, 2);
    ResetDuringAWrite::written.open();
    ASSERT_TRUE(ev.waitFor(3));
    TcpSocket::setTestPointHookForTesting(nullptr);
    queue->sync([] {});
    EXPECT_EQ(ev.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", "read 1 4", kResetByPeer}));
    EXPECT_TRUE(socket.isDisconnected());
  }
  {
    SCOPED_TRACE("the rest of a long write meets it");
    Gate resetNow;
    Events ev;
    TcpPeer peer("127.0.0.2");
    // The peer reads nothing: the write stays under way until the reset.
    peer.script({TcpPeerStep::receiveBuffer(64 << 10), TcpPeerStep::await([&] { return resetNow.wait(); }),
                 TcpPeerStep::reset()});
    TcpSocket socket(ev.delegate, queue);
    socket.setIoOnDelegateQueue(GetParam());
    ASSERT_TRUE(socket.connect("127.0.0.2", peer.port(), 5));
    ASSERT_TRUE(ev.waitFor(1));
    ASSERT_GE(shrinkSendBufferTo(peer), 0);
    socket.write(countingBytes(1 << 20), 0, 1);
    resetNow.open();
    ASSERT_TRUE(ev.waitFor(2));
    queue->sync([] {});
    EXPECT_EQ(ev.snapshot(), (std::vector<std::string>{"connected 127.0.0.2", kResetByPeer}));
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

}  // namespace
