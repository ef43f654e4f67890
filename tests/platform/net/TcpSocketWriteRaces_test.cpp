// The socket's two threads (the caller's and the socket's own) meeting over one connection: a read
// handed over late, a reply taken in while its write is still under way, a connection that ends or is
// reset during a write. Test points hold one thread so that each way the two can go is run.
#include "platform/net/TcpSocket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "tests/peers/TcpPeer.h"
#include "tests/platform/net/TcpSocketTest.h"
#include "tests/support/Bounded.h"
#include "tests/support/CountingBytes.h"

namespace {

using kuile::test::clientDescriptorTo;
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
using namespace std::chrono_literals;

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

}  // namespace
