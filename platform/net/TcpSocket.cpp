#include "platform/net/TcpSocket.h"

#include <asio.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace platform {

TcpSocketError tcpPosixError(int linuxErrno) {
  TcpSocketError e;
  e.domain = kTcpPosixErrorDomain;
  e.localizedDescription = std::strerror(linuxErrno);
  switch (linuxErrno) {
    case EHOSTUNREACH: e.code = kTcpHostUnreachable; break;
    case ENETUNREACH: e.code = kTcpNetworkUnreachable; break;
    default: e.code = linuxErrno; break;
  }
  return e;
}

namespace {

TcpSocketError ownError(int code, std::string text) {
  return TcpSocketError{kTcpSocketErrorDomain, code, std::move(text)};
}

// A peer that ends the connection by itself: an error for whoever waits on it, since only the
// owner's own disconnect() is clean.
TcpSocketError closedByPeer() { return ownError(kTcpClosedError, "Socket closed by remote peer"); }

TcpSocketError errorFor(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return tcpPosixError(ec.value());
  if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category()) {
    return TcpSocketError{kTcpNetdbErrorDomain, ec.value(), ec.message()};
  }
  return ownError(kTcpClosedError, ec.message());
}

// The system reports a reset to one call only; whoever reads after it finds just the end of the
// stream. The connection's state still tells: a reset has closed it, while a peer's clean end
// leaves it waiting for our own close.
bool wasReset(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
}

// A non-blocking call found nothing to do now: wait for readiness and try again.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

std::atomic<void (*)(long)> readHandOverHook{nullptr};
std::atomic<void (*)(TcpSocket::TestPoint)> testPointHook{nullptr};

void atTestPoint(TcpSocket::TestPoint point) {
  if (auto* hook = testPointHook.load(std::memory_order_acquire)) hook(point);
}

Clock::Duration secondsToDuration(double seconds) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct TcpSocket::Impl : std::enable_shared_from_this<TcpSocket::Impl> {
  enum class State { Idle, Connecting, Connected };

  struct Read {
    std::size_t length;
    double timeout;
    long tag;
  };
  struct Write {
    std::shared_ptr<std::vector<uint8_t>> data;
    double timeout;
    long tag;
    std::size_t sent = 0;  // already sent from the caller's thread
  };

  // Bytes asked of the system per read: a reply usually comes whole, and its head and body are read
  // one after the other.
  static constexpr std::size_t kReadChunk = 4096;

  // The queue whose thread does the I/O, chosen at the first connect and kept: a queue of the
  // socket's own, or the delegate's (setIoOnDelegateQueue). First member, so the asio objects below
  // go before it.
  std::shared_ptr<DispatchQueue> ioQueue;
  std::optional<asio::ip::tcp::socket> socket;
  std::optional<asio::ip::tcp::resolver> resolver;
  std::atomic<bool> ioChosen{false};  // ioQueue and the asio objects are set, never to change
  bool ioOnDelegateQueue = false;

  // Keeps the descriptor open under a send made on a caller's thread (writeAtOnce): that send holds
  // it for the system call, and closing the descriptor (closeIo) takes it. Always taken before
  // `mutex`, which the send lets go meanwhile so the socket's thread can take in the answer.
  std::mutex sendMutex;
  // Shared between callers and the socket's thread.
  mutable std::mutex mutex;
  std::weak_ptr<TcpSocketDelegate> delegate;
  std::shared_ptr<DispatchQueue> delegateQueue;
  State state = State::Idle;
  // Moves on with every connect() and disconnect(): events of an older value are dropped.
  std::atomic<uint64_t> generation{0};
  // The connection the socket's thread has open, once its didConnect is on its way; 0 when none.
  // While it is the current generation, a call that can be done at once is done on the caller's
  // thread (a write the system takes whole, a read the inbox holds), saving two thread switches.
  uint64_t openGeneration = 0;
  int openFd = -1;
  // Bytes received and not yet handed out, in order; filled by the socket's thread only.
  std::vector<uint8_t> inbox;
  // The peer's end, seen after the bytes of the inbox: announced once they are read.
  bool peerEnded = false;
  // The error a send on a caller's thread met (a reset, say). The system reports such an error to
  // one call only, so the socket's thread may then find nothing but the end of the stream: the end
  // is announced with this error instead.
  std::optional<TcpSocketError> sendError;
  // Reads and writes of the current generation given to the socket's thread and not yet done:
  // while there are any, later ones queue behind them there.
  std::size_t readsGiven = 0, writesGiven = 0;

  // The socket thread's own state.
  uint64_t live = 0;  // the generation of the connection the socket works for; 0 when closed
  bool ioConnected = false;
  std::deque<Read> reads;
  std::deque<Write> writes;
  std::vector<uint8_t> chunk;
  bool reading = false, writing = false;  // reading: the front read waits for bytes from the system
  // One wait for readability serves both the reads that wait for bytes and a peer that ends while no
  // read is asked. The system reports readiness once per arrival, so while no wait is armed the
  // socket must know whether bytes may be waiting unreported: `mayHaveBytes`.
  bool watching = false;
  bool mayHaveBytes = false;
  std::unique_ptr<TimerSource> connectTimer, writeTimer;
  // A read's time-out counts from when it starts waiting for bytes. One timer serves every read of
  // the connection and is moved only when a read must end sooner than it fires: a read that is served
  // in time just clears its deadline, and a timer that fires early looks at the deadline then current.
  std::unique_ptr<TimerSource> readTimer;
  bool readClocked = false;                      // the read at the front started its clock
  std::optional<Clock::TimePoint> readDeadline;  // ...and must be served by then
  std::optional<Clock::TimePoint> readTimerAt;   // when the read timer fires next
  // Events posted to the delegate queue and not yet run. While there are none and the I/O runs on
  // the delegate queue, a read served by bytes just received is handed over in place: the same
  // order, one queue turn less.
  std::atomic<uint32_t> postedEvents{0};
  struct Served {
    std::vector<uint8_t> data;
    long tag;
  };
  // Set by a read completion that may hand over in place: pumpReads fills it instead of posting.
  std::vector<Served>* servedInPlace = nullptr;
  // A write is under way from when its first bytes may go out (a caller's send in writeAtOnce, with
  // `mutex` let go meanwhile, or the socket's thread starting it) until its didWrite is made; one
  // sent in part on a caller's thread stays under way while the socket's thread sends the rest. The
  // peer may answer its first bytes before then: the events made meanwhile (the answer's reads, the
  // peer's end) wait here and are posted after that didWrite, so no didRead of bytes received after
  // a write began reaches the delegate ahead of the write's didWrite. A connection that closes posts
  // them as they are (those of a connection given up are dropped when they run). Under `mutex`.
  bool writeUnderWay = false;
  std::vector<std::function<void()>> heldBack;

  // With the lock held. Posts `slot(args...)` to the delegate queue. As with the system's socket, an
  // event whose slot the delegate leaves empty is not posted at all: a queue item for nothing would
  // only hold the queue (and delay a sync onto it).
  template <typename... Params, typename... Args>
  void deliverLocked(uint64_t gen, std::function<void(Params...)> TcpSocketDelegate::*slot, Args... args) {
    auto current = delegate.lock();
    if (!current || !((*current).*slot)) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    postedEvents.fetch_add(1, std::memory_order_relaxed);
    std::function<void()> event = [weak, gen, slot, ... args = std::move(args)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->postedEvents.fetch_sub(1, std::memory_order_relaxed);
      if (self->generation.load() != gen) return;
      std::shared_ptr<TcpSocketDelegate> d;
      {
        std::lock_guard lock(self->mutex);
        d = self->delegate.lock();
      }
      if (d && ((*d).*slot)) ((*d).*slot)(std::move(args)...);
    };
    if (writeUnderWay) {
      heldBack.push_back(std::move(event));
      return;
    }
    delegateQueue->async(std::move(event));
  }

  // With the lock held, once the write under way made its didWrite, or will make none: posts what
  // was held back meanwhile.
  void releaseHeldBackLocked() {
    writeUnderWay = false;
    for (auto& event : heldBack) delegateQueue->async(std::move(event));
    heldBack.clear();
  }

  template <typename... Params, typename... Args>
  void deliver(uint64_t gen, std::function<void(Params...)> TcpSocketDelegate::*slot, Args... args) {
    std::lock_guard lock(mutex);
    deliverLocked(gen, slot, std::move(args)...);
  }

  // With the lock held: one of the given reads or writes of `gen` is done or dropped.
  void settledLocked(uint64_t gen, std::size_t& given) {
    if (gen == generation.load() && given > 0) --given;
  }

  std::unique_ptr<TimerSource> makeTimer(uint64_t gen, double timeout, TcpSocketError onFire) {
    if (timeout <= 0) return nullptr;
    auto timer = std::make_unique<TimerSource>(ioQueue);
    std::weak_ptr<Impl> weak = weak_from_this();
    timer->setEventHandler([weak, gen, onFire] {
      if (auto self = weak.lock()) self->fail(gen, onFire);
    });
    timer->setTimer(secondsToDuration(timeout));
    timer->resume();
    return timer;
  }

  static void stop(std::unique_ptr<TimerSource>& timer) {
    if (timer) timer->cancel();
    timer.reset();
  }

  void closeIo() {
    stop(connectTimer);
    stop(readTimer);
    stop(writeTimer);
    readClocked = false;
    readDeadline.reset();
    readTimerAt.reset();
    {
      // No caller's thread uses the descriptor past this point.
      std::scoped_lock lock(sendMutex, mutex);
      openGeneration = 0;
      openFd = -1;
      inbox.clear();
      peerEnded = false;
      sendError.reset();
      // The write under way ends here: what waited for it goes ahead of the end's announcement.
      releaseHeldBackLocked();
    }
    asio::error_code ignored;
    resolver->cancel();
    if (socket->is_open()) {
      socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
    reads.clear();
    writes.clear();
    reading = writing = watching = mayHaveBytes = false;
    ioConnected = false;
    live = 0;
  }

  // The peer ended the connection `gen`: the error a caller's send met first, if any, else the
  // socket's own "closed by remote peer".
  void failAtPeersEnd(uint64_t gen) {
    if (gen == 0 || gen != live) return;
    std::optional<TcpSocketError> error;
    {
      // A send on a caller's thread that met the failure before this thread saw the end holds
      // sendMutex until it has recorded it.
      std::scoped_lock lock(sendMutex, mutex);
      error = sendError;
    }
    // A send of this thread's may have met it too, its completion still queued: the connection's
    // state tells a reset from a clean end even so.
    if (!error && wasReset(socket->native_handle())) error = tcpPosixError(ECONNRESET);
    fail(gen, error ? *error : closedByPeer());
  }

  // The connection `gen` ends by itself: closed, and announced unless the caller moved on.
  void fail(uint64_t gen, TcpSocketError error) {
    if (gen == 0 || gen != live) return;
    closeIo();
    std::lock_guard lock(mutex);
    if (generation.load() == gen) state = State::Idle;
    deliverLocked(gen, &TcpSocketDelegate::didDisconnect, std::optional<TcpSocketError>(std::move(error)));
  }

  void startConnect(uint64_t gen, const std::string& host, uint16_t port, double timeout) {
    if (generation.load() != gen) return;  // disconnected before it began
    closeIo();
    live = gen;
    connectTimer = makeTimer(gen, timeout, ownError(kTcpConnectTimeoutError, "Attempt to connect to host timed out"));
    auto self = shared_from_this();
    // A host that is already an address needs no look-up: asio's resolver would start a thread of
    // its own for the context (a new one for every socket queue) only to hand the address back.
    asio::error_code notAnAddress;
    const asio::ip::address address = asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress) {
      const asio::ip::tcp::endpoint endpoint(address, port);
      socket->async_connect(endpoint,
                            [self, gen, endpoint](const asio::error_code& ec) { self->connected(gen, ec, endpoint); });
      return;
    }
    resolver->async_resolve(host, std::to_string(port),
                            [self, gen](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                              if (gen != self->live) return;
                              if (ec) {
                                self->fail(gen, errorFor(ec));
                                return;
                              }
                              asio::async_connect(
                                  *self->socket, results,
                                  [self, gen](const asio::error_code& ec2, const asio::ip::tcp::endpoint& ep) {
                                    self->connected(gen, ec2, ep);
                                  });
                            });
  }

  void connected(uint64_t gen, const asio::error_code& ec, const asio::ip::tcp::endpoint& ep) {
    if (gen != live) return;
    if (ec) {
      fail(gen, errorFor(ec));
      return;
    }
    stop(connectTimer);
    asio::error_code ignored;
    socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    ioConnected = true;
    const std::string host = ep.address().to_string();
    const uint16_t port = ep.port();
    {
      std::lock_guard lock(mutex);
      if (generation.load() == gen) state = State::Connected;
      deliverLocked(gen, &TcpSocketDelegate::didConnect, host, port);
      // Only now: nothing done on a caller's thread may be announced before the connect.
      openGeneration = gen;
      openFd = socket->native_handle();
    }
    pumpWrites();
    // Bytes may have come with the connect's own readiness: look before waiting.
    mayHaveBytes = true;
    pumpReads();
    if (!reading) look(gen);
  }

  // Arms the wait for readability, unless bytes may already wait unreported (the next read takes them,
  // and sees an end after them).
  void watch() {
    if (watching || mayHaveBytes || !ioConnected) return;
    watching = true;
    const uint64_t gen = live;
    auto self = shared_from_this();
    socket->async_wait(asio::ip::tcp::socket::wait_read, [self, gen](const asio::error_code& ec) {
      if (gen != self->live) return;
      self->watching = false;
      if (ec) {
        if (ec != asio::error::operation_aborted) self->fail(gen, errorFor(ec));
        return;
      }
      if (self->reading) {
        self->receive(gen);
      } else {
        self->look(gen);
      }
    });
  }

  // No read is asked: looks, without taking bytes, whether the peer has ended.
  void look(uint64_t gen) {
    uint8_t probe;
    const ssize_t n = ::recv(socket->native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      mayHaveBytes = true;  // they belong to the next read
      return;
    }
    if (n < 0 && wouldBlock(errno)) {
      mayHaveBytes = false;
      watch();
      return;
    }
    if (n < 0) {
      fail(gen, tcpPosixError(errno));
      return;
    }
    {
      std::lock_guard lock(mutex);
      // The bytes before the end are handed out first; the last of them announces it.
      if (!inbox.empty()) {
        peerEnded = true;
        return;
      }
    }
    failAtPeersEnd(gen);
  }

  // The front read waits for bytes and the system reported some: takes them, then serves the reads.
  void receive(uint64_t gen) {
    const ssize_t n = ::recv(socket->native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n == 0) {
      failAtPeersEnd(gen);
      return;
    }
    if (n < 0) {
      if (!wouldBlock(errno)) {
        fail(gen, tcpPosixError(errno));
        return;
      }
      mayHaveBytes = false;
      watch();
      return;
    }
    received(gen, static_cast<std::size_t>(n));
  }

  // The front read waits for bytes that may wait unreported: asio tries the system at once and
  // completes in turn, after the completions of anything started before, so a reply is never handed
  // over ahead of the write it answers.
  void receiveUnreported(uint64_t gen) {
    auto self = shared_from_this();
    socket->async_read_some(asio::buffer(chunk), [self, gen](const asio::error_code& ec, std::size_t n) {
      if (gen != self->live) return;
      if (ec == asio::error::eof) {
        self->failAtPeersEnd(gen);
        return;
      }
      if (ec) {
        self->fail(gen, errorFor(ec));
        return;
      }
      self->received(gen, n);
    });
  }

  void received(uint64_t gen, std::size_t n) {
    // A full chunk may have left more behind.
    mayHaveBytes = n == chunk.size();
    reading = false;
    std::vector<Served> served;
    {
      std::lock_guard lock(mutex);
      inbox.insert(inbox.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      // This runs as an item of the I/O queue: when that is the delegate's queue, the reads these
      // bytes serve may be handed over in place (pumpReads says when).
      if (delegateQueue == ioQueue) servedInPlace = &served;
    }
    atTestPointOf(gen, TcpSocket::TestPoint::Received);
    pumpReads();
    servedInPlace = nullptr;
    // Reads served before an end found while serving still reach the delegate, ahead of the end.
    if (gen == live && !reading) watch();
    handOver(gen, served);
    atTestPointOf(gen, TcpSocket::TestPoint::Served);
  }

  void pumpWrites() {
    if (writing || writes.empty() || !ioConnected) return;
    writing = true;
    {
      std::lock_guard lock(mutex);
      writeUnderWay = true;
    }
    const uint64_t gen = live;
    const Write& w = writes.front();
    writeTimer = makeTimer(gen, w.timeout, ownError(kTcpWriteTimeoutError, "Write operation timed out"));
    auto self = shared_from_this();
    auto data = w.data;
    asio::async_write(*socket, asio::buffer(*data) + w.sent,
                      [self, gen, data](const asio::error_code& ec, std::size_t) {
                        if (gen != self->live) return;
                        stop(self->writeTimer);
                        self->writing = false;
                        if (ec) {
                          self->fail(gen, errorFor(ec));
                          return;
                        }
                        const long tag = self->writes.front().tag;
                        self->writes.pop_front();
                        {
                          std::lock_guard lock(self->mutex);
                          self->settledLocked(gen, self->writesGiven);
                          self->writeUnderWay = false;
                          self->deliverLocked(gen, &TcpSocketDelegate::didWrite, tag);
                          self->releaseHeldBackLocked();
                        }
                        self->pumpWrites();
                      });
  }

  // Serves the reads the inbox holds, then reads more for the first one left.
  void pumpReads() {
    const uint64_t gen = live;
    while (!reading && !reads.empty() && ioConnected) {
      const Read r = reads.front();
      std::size_t missing = 0;
      bool ended = false;
      {
        std::lock_guard lock(mutex);
        if (inbox.size() >= r.length) {
          std::vector<uint8_t> data(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(r.length));
          inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(r.length));
          reads.pop_front();
          settledLocked(gen, readsGiven);
          // In place only while no event of ours waits on the queue and no write is under way:
          // decided here, under the lock that a write's didWrite is posted under, so a reply is
          // never handed over ahead of the write it answers.
          if (servedInPlace != nullptr && !writeUnderWay && postedEvents.load(std::memory_order_relaxed) == 0) {
            servedInPlace->push_back(Served{std::move(data), r.tag});
          } else {
            deliverLocked(gen, &TcpSocketDelegate::didRead, std::move(data), r.tag);
          }
          // The end was seen while these bytes waited for a read given earlier: the last of them
          // announces it, as a read served on a caller's thread does. No look is armed to find it.
          ended = inbox.empty() && peerEnded;
        } else {
          missing = r.length - inbox.size();
          ended = peerEnded;
        }
      }
      if (ended) {
        failAtPeersEnd(gen);  // after any bytes just served
        return;
      }
      if (missing == 0) {
        readClocked = false;
        readDeadline.reset();
        continue;
      }
      if (!readClocked) clockRead(gen, r.timeout);
      reading = true;
      chunk.resize(std::max(missing, kReadChunk));
      if (mayHaveBytes) {
        receiveUnreported(gen);
      } else {
        watch();
      }
      return;
    }
  }

  // A test point of the socket's thread, reported for the current connection only. The hook is
  // loaded before the generation is looked at, so a socket destroyed (or moved on) before a hook was
  // set, whose thread comes late to the point, never calls that hook: a test sees its own socket.
  void atTestPointOf(uint64_t gen, TcpSocket::TestPoint point) {
    auto* hook = testPointHook.load(std::memory_order_acquire);
    if (hook && generation.load() == gen) hook(point);
  }

  // Calls the delegate with reads served in place, in order, while the connection is the same; with
  // no lock held, as the delegate may call the socket. Each call is a piece of the queue's work, and
  // fails as an item would: a read that throws does not keep the next from its delegate.
  void handOver(uint64_t gen, std::vector<Served>& served) {
    for (auto& r : served) {
      std::shared_ptr<TcpSocketDelegate> d;
      {
        std::lock_guard lock(mutex);
        if (generation.load() != gen) return;
        d = delegate.lock();
      }
      if (d && d->didRead) ioQueue->runAsItem([&] { d->didRead(std::move(r.data), r.tag); });
    }
  }

  // The front read starts waiting for bytes: its deadline is set, and the read timer moved sooner
  // if it would fire after it.
  void clockRead(uint64_t gen, double timeout) {
    readClocked = true;
    if (timeout <= 0) return;
    const Clock::TimePoint deadline = clockNow() + secondsToDuration(timeout);
    readDeadline = deadline;
    if (readTimerAt && *readTimerAt <= deadline) return;
    armReadTimer(gen, deadline);
  }

  void armReadTimer(uint64_t gen, Clock::TimePoint at) {
    if (!readTimer) {
      readTimer = std::make_unique<TimerSource>(ioQueue);
      std::weak_ptr<Impl> weak = weak_from_this();
      readTimer->setEventHandler([weak, gen] {
        if (auto self = weak.lock()) self->readTimerFired(gen);
      });
      readTimer->resume();
    }
    readTimerAt = at;
    readTimer->setTimer(std::max(at - clockNow(), Clock::Duration::zero()));
  }

  void readTimerFired(uint64_t gen) {
    if (gen != live) return;
    readTimerAt.reset();
    if (!readDeadline) return;  // served in time
    if (clockNow() < *readDeadline) {
      armReadTimer(gen, *readDeadline);  // a later read's deadline
      return;
    }
    fail(gen, ownError(kTcpReadTimeoutError, "Read operation timed out"));
  }

  // On the caller's thread, holding `sendMutex` and, through `lock`, `mutex`: sends what the system
  // takes at once, with `mutex` let go meanwhile. False when the write, or what is left of it, must
  // go to the socket's thread; true when it is done, or ends with its connection.
  bool writeAtOnce(std::unique_lock<std::mutex>& lock, uint64_t gen, Write& w) {
    if (openGeneration != gen || writesGiven > 0) return false;
    const int fd = openFd;  // not closed while sendMutex is held
    writeUnderWay = true;
    lock.unlock();
    const ssize_t n = ::send(fd, w.data->data() + w.sent, w.data->size() - w.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    const int sendErrno = n < 0 ? errno : 0;
    atTestPoint(TcpSocket::TestPoint::SentAtOnce);
    lock.lock();
    if (n <= 0) {
      releaseHeldBackLocked();  // nothing went out that could have been answered
      if (n == 0 || wouldBlock(sendErrno)) return false;
      // The connection failed under the send (a reset, say). The system tells this one call, and the
      // socket's thread may then find only the end of the stream: the socket's thread closes and
      // announces this error, and the write ends with the connection.
      if (!sendError) sendError = tcpPosixError(sendErrno);
      post([gen](Impl& s) { s.failAtPeersEnd(gen); });
      return true;
    }
    w.sent += static_cast<std::size_t>(n);
    // Sent in part: still under way until the socket's thread has sent the rest and made its didWrite.
    if (w.sent < w.data->size()) return false;
    writeUnderWay = false;
    deliverLocked(gen, &TcpSocketDelegate::didWrite, w.tag);
    releaseHeldBackLocked();
    return true;
  }

  // With the lock held: hands a write to the socket's thread, behind those given before.
  void giveWriteLocked(uint64_t gen, Write w) {
    ++writesGiven;
    post([gen, w = std::move(w)](Impl& s) {
      if (gen != s.live) {
        std::lock_guard lock(s.mutex);
        s.settledLocked(gen, s.writesGiven);
        return;
      }
      s.writes.push_back(w);
      s.pumpWrites();
    });
  }

  // On the caller's thread, with the lock held: a read the inbox holds.
  bool readAtOnceLocked(uint64_t gen, std::size_t length, long tag) {
    if (openGeneration != gen || readsGiven > 0 || inbox.size() < length) return false;
    std::vector<uint8_t> data(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(length));
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(length));
    deliverLocked(gen, &TcpSocketDelegate::didRead, std::move(data), tag);
    if (inbox.empty() && peerEnded) {
      // The end came after these bytes: the socket's thread closes and announces it.
      post([gen](Impl& s) { s.failAtPeersEnd(gen); });
    }
    return true;
  }

  // With the lock held, at a connect: picks the I/O queue once.
  void chooseIoLocked() {
    if (ioChosen.load()) return;
    ioQueue = ioOnDelegateQueue && !delegateQueue->isMain() ? delegateQueue : DispatchQueue::create("tcp socket");
    socket.emplace(ioQueue->ioContext());
    resolver.emplace(ioQueue->ioContext());
    ioChosen.store(true);
  }

  // Posts work for the connection current at the call; nothing before the first connect, when
  // there is nothing to work on.
  void post(std::function<void(Impl&)> work) {
    if (!ioChosen.load()) return;
    auto self = shared_from_this();
    ioQueue->async([self, work = std::move(work)] { work(*self); });
  }
};

TcpSocket::TcpSocket(std::weak_ptr<TcpSocketDelegate> delegate, std::shared_ptr<DispatchQueue> delegateQueue)
    : impl_(std::make_shared<Impl>()) {
  impl_->delegate = std::move(delegate);
  impl_->delegateQueue = delegateQueue ? std::move(delegateQueue) : DispatchQueue::main();
}

TcpSocket::~TcpSocket() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->state = Impl::State::Idle;
    impl_->delegate.reset();
    impl_->generation.fetch_add(1);
    impl_->readsGiven = impl_->writesGiven = 0;
  }
  impl_->post([](Impl& s) { s.closeIo(); });
}

void TcpSocket::setDelegate(std::weak_ptr<TcpSocketDelegate> delegate) {
  std::lock_guard lock(impl_->mutex);
  impl_->delegate = std::move(delegate);
}

void TcpSocket::setDelegateQueue(std::shared_ptr<DispatchQueue> queue) {
  if (!queue) return;
  std::lock_guard lock(impl_->mutex);
  impl_->delegateQueue = std::move(queue);
}

void TcpSocket::setIoOnDelegateQueue(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->ioOnDelegateQueue = on;
}

std::shared_ptr<DispatchQueue> TcpSocket::delegateQueue() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->delegateQueue;
}

bool TcpSocket::connect(const std::string& host, uint16_t port, double timeoutSeconds, TcpSocketError* error) {
  uint64_t gen;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::Idle) {
      if (error)
        *error = ownError(kTcpBadParamError, "Attempting to connect while connecting or connected. Disconnect first.");
      return false;
    }
    if (host.empty()) {
      if (error)
        *error = ownError(kTcpBadParamError, "Invalid host parameter (empty). Requires a host name or address.");
      return false;
    }
    impl_->chooseIoLocked();
    impl_->state = Impl::State::Connecting;
    gen = impl_->generation.fetch_add(1) + 1;
    impl_->readsGiven = impl_->writesGiven = 0;
  }
  impl_->post([gen, host, port, timeoutSeconds](Impl& s) { s.startConnect(gen, host, port, timeoutSeconds); });
  return true;
}

void TcpSocket::write(std::vector<uint8_t> data, double timeoutSeconds, long tag) {
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(data));
  std::unique_lock send(impl_->sendMutex);
  std::unique_lock lock(impl_->mutex);
  if (impl_->state == Impl::State::Idle || shared->empty()) return;
  const uint64_t gen = impl_->generation.load();
  Impl::Write w{shared, timeoutSeconds, tag};
  if (impl_->writeAtOnce(lock, gen, w)) return;
  impl_->giveWriteLocked(gen, std::move(w));
}

void TcpSocket::readToLength(std::size_t length, double timeoutSeconds, long tag) {
  uint64_t gen;
  bool direct = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == Impl::State::Idle || length == 0) return;
    gen = impl_->generation.load();
    if (impl_->readAtOnceLocked(gen, length, tag)) return;
    // On the socket's own queue with the connection open and no read ahead of this one: it starts
    // here, which spares the queue a turn.
    direct = impl_->openGeneration == gen && impl_->readsGiven == 0 && impl_->ioQueue->isCurrent();
    ++impl_->readsGiven;
  }
  if (direct) {
    impl_->reads.push_back(Impl::Read{length, timeoutSeconds, tag});
    impl_->pumpReads();
    return;
  }
  if (auto* hook = readHandOverHook.load(std::memory_order_acquire)) hook(tag);
  impl_->post([gen, length, timeoutSeconds, tag](Impl& s) {
    if (gen != s.live) {
      std::lock_guard lock(s.mutex);
      s.settledLocked(gen, s.readsGiven);
      return;
    }
    s.reads.push_back(Impl::Read{length, timeoutSeconds, tag});
    s.pumpReads();
  });
}

void TcpSocket::setReadHandOverHookForTesting(void (*hook)(long tag)) { readHandOverHook.store(hook); }
void TcpSocket::setTestPointHookForTesting(void (*hook)(TestPoint point)) { testPointHook.store(hook); }

void TcpSocket::disconnect() {
  bool wasActive;
  uint64_t gen;
  {
    std::lock_guard lock(impl_->mutex);
    wasActive = impl_->state != Impl::State::Idle;
    impl_->state = Impl::State::Idle;
    gen = impl_->generation.fetch_add(1) + 1;
    impl_->readsGiven = impl_->writesGiven = 0;
    // What was held back belongs to the connection given up (dropped when it runs); this
    // announcement must not wait for a write that will make no didWrite.
    impl_->releaseHeldBackLocked();
  }
  impl_->post([](Impl& s) { s.closeIo(); });
  if (wasActive) {
    impl_->deliver(gen, &TcpSocketDelegate::didDisconnect, std::optional<TcpSocketError>());
  }
}

bool TcpSocket::isConnected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state == Impl::State::Connected;
}

bool TcpSocket::isDisconnected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state == Impl::State::Idle;
}

}  // namespace platform
