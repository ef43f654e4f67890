#include "platform/net/TcpSocket.h"

#include <asio.hpp>

#include <sys/socket.h>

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

TcpSocketError ownError(int code, std::string text) { return TcpSocketError{kTcpSocketErrorDomain, code, std::move(text)}; }

TcpSocketError errorFor(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return tcpPosixError(ec.value());
  if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category()) {
    return TcpSocketError{kTcpNetdbErrorDomain, ec.value(), ec.message()};
  }
  return ownError(kTcpClosedError, ec.message());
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
  };

  // First member, so the asio objects below go before it.
  std::shared_ptr<DispatchQueue> ioQueue = DispatchQueue::create("tcp socket");
  asio::ip::tcp::socket socket{ioQueue->ioContext()};
  asio::ip::tcp::resolver resolver{ioQueue->ioContext()};

  // Shared between callers and the socket's thread.
  mutable std::mutex mutex;
  std::weak_ptr<TcpSocketDelegate> delegate;
  std::shared_ptr<DispatchQueue> delegateQueue;
  State state = State::Idle;
  // Moves on with every connect() and disconnect(): events of an older value are dropped.
  std::atomic<uint64_t> generation{0};

  // The socket thread's own state.
  uint64_t live = 0;  // the generation of the connection the socket works for; 0 when closed
  bool ioConnected = false;
  std::deque<Read> reads;
  std::deque<Write> writes;
  bool reading = false, writing = false;
  bool watching = false;  // waiting for the peer's end while no read is asked
  std::unique_ptr<TimerSource> connectTimer, readTimer, writeTimer;

  template <typename F>
  void deliver(uint64_t gen, F&& call) {
    std::shared_ptr<DispatchQueue> queue;
    {
      std::lock_guard lock(mutex);
      queue = delegateQueue;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->async([weak, gen, call = std::forward<F>(call)]() mutable {
      auto self = weak.lock();
      if (!self || self->generation.load() != gen) return;
      std::shared_ptr<TcpSocketDelegate> d;
      {
        std::lock_guard lock(self->mutex);
        d = self->delegate.lock();
      }
      if (d) call(*d);
    });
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
    asio::error_code ignored;
    resolver.cancel();
    if (socket.is_open()) {
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    reads.clear();
    writes.clear();
    reading = writing = watching = false;
    ioConnected = false;
    live = 0;
  }

  // The connection `gen` ends by itself: closed, and announced unless the caller moved on.
  void fail(uint64_t gen, std::optional<TcpSocketError> error) {
    if (gen == 0 || gen != live) return;
    closeIo();
    {
      std::lock_guard lock(mutex);
      if (generation.load() == gen) state = State::Idle;
    }
    deliver(gen, [error](TcpSocketDelegate& d) {
      if (d.didDisconnect) d.didDisconnect(error);
    });
  }

  void startConnect(uint64_t gen, const std::string& host, uint16_t port, double timeout) {
    if (generation.load() != gen) return;  // disconnected before it began
    closeIo();
    live = gen;
    connectTimer = makeTimer(gen, timeout, ownError(kTcpConnectTimeoutError, "Attempt to connect to host timed out"));
    auto self = shared_from_this();
    resolver.async_resolve(host, std::to_string(port),
                           [self, gen](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                             if (gen != self->live) return;
                             if (ec) {
                               self->fail(gen, errorFor(ec));
                               return;
                             }
                             asio::async_connect(self->socket, results,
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
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    ioConnected = true;
    {
      std::lock_guard lock(mutex);
      if (generation.load() == gen) state = State::Connected;
    }
    const std::string host = ep.address().to_string();
    const uint16_t port = ep.port();
    deliver(gen, [host, port](TcpSocketDelegate& d) {
      if (d.didConnect) d.didConnect(host, port);
    });
    pumpWrites();
    pumpReads();
    watchForEnd();
  }

  // A peer that closes while no read is asked would go unnoticed until the next call: watch for
  // readability and look, without taking bytes, whether it is the end.
  void watchForEnd() {
    if (watching || reading || !ioConnected) return;
    watching = true;
    const uint64_t gen = live;
    auto self = shared_from_this();
    socket.async_wait(asio::ip::tcp::socket::wait_read, [self, gen](const asio::error_code& ec) {
      if (gen != self->live) return;
      self->watching = false;
      if (ec) {
        if (ec != asio::error::operation_aborted) self->fail(gen, errorFor(ec));
        return;
      }
      if (self->reading) return;  // the read sees what came
      uint8_t probe;
      const ssize_t n = ::recv(self->socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) {
        self->fail(gen, std::nullopt);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        self->fail(gen, tcpPosixError(errno));
      } else if (n < 0) {
        self->watchForEnd();
      }
      // Bytes are waiting: they belong to the next read, which also sees the end after them.
    });
  }

  void pumpWrites() {
    if (writing || writes.empty() || !ioConnected) return;
    writing = true;
    const uint64_t gen = live;
    const Write& w = writes.front();
    writeTimer = makeTimer(gen, w.timeout, ownError(kTcpWriteTimeoutError, "Write operation timed out"));
    auto self = shared_from_this();
    auto data = w.data;
    asio::async_write(socket, asio::buffer(*data), [self, gen, data](const asio::error_code& ec, std::size_t) {
      if (gen != self->live) return;
      stop(self->writeTimer);
      self->writing = false;
      if (ec) {
        self->fail(gen, errorFor(ec));
        return;
      }
      const long tag = self->writes.front().tag;
      self->writes.pop_front();
      self->deliver(gen, [tag](TcpSocketDelegate& d) {
        if (d.didWrite) d.didWrite(tag);
      });
      self->pumpWrites();
    });
  }

  void pumpReads() {
    if (reading || reads.empty() || !ioConnected) return;
    reading = true;
    const uint64_t gen = live;
    const Read& r = reads.front();
    readTimer = makeTimer(gen, r.timeout, ownError(kTcpReadTimeoutError, "Read operation timed out"));
    auto self = shared_from_this();
    auto buffer = std::make_shared<std::vector<uint8_t>>(r.length);
    asio::async_read(socket, asio::buffer(*buffer), [self, gen, buffer](const asio::error_code& ec, std::size_t) {
      if (gen != self->live) return;
      stop(self->readTimer);
      self->reading = false;
      if (ec == asio::error::eof) {
        self->fail(gen, std::nullopt);  // the peer closed without error
        return;
      }
      if (ec) {
        self->fail(gen, errorFor(ec));
        return;
      }
      const long tag = self->reads.front().tag;
      self->reads.pop_front();
      self->deliver(gen, [buffer, tag](TcpSocketDelegate& d) {
        if (d.didRead) d.didRead(std::move(*buffer), tag);
      });
      self->pumpReads();
      self->watchForEnd();
    });
  }

  // Posts work for the connection current at the call.
  void post(std::function<void(Impl&)> work) {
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

std::shared_ptr<DispatchQueue> TcpSocket::delegateQueue() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->delegateQueue;
}

bool TcpSocket::connect(const std::string& host, uint16_t port, double timeoutSeconds, TcpSocketError* error) {
  uint64_t gen;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::Idle) {
      if (error) *error = ownError(kTcpBadParamError, "Attempting to connect while connecting or connected. Disconnect first.");
      return false;
    }
    if (host.empty()) {
      if (error) *error = ownError(kTcpBadParamError, "Invalid host parameter (empty). Requires a host name or address.");
      return false;
    }
    impl_->state = Impl::State::Connecting;
    gen = impl_->generation.fetch_add(1) + 1;
  }
  impl_->post([gen, host, port, timeoutSeconds](Impl& s) { s.startConnect(gen, host, port, timeoutSeconds); });
  return true;
}

void TcpSocket::write(std::vector<uint8_t> data, double timeoutSeconds, long tag) {
  uint64_t gen;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == Impl::State::Idle || data.empty()) return;
    gen = impl_->generation.load();
  }
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(data));
  impl_->post([gen, shared, timeoutSeconds, tag](Impl& s) {
    if (gen != s.live) return;
    s.writes.push_back(Impl::Write{shared, timeoutSeconds, tag});
    s.pumpWrites();
  });
}

void TcpSocket::readToLength(std::size_t length, double timeoutSeconds, long tag) {
  uint64_t gen;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == Impl::State::Idle || length == 0) return;
    gen = impl_->generation.load();
  }
  impl_->post([gen, length, timeoutSeconds, tag](Impl& s) {
    if (gen != s.live) return;
    s.reads.push_back(Impl::Read{length, timeoutSeconds, tag});
    s.pumpReads();
  });
}

void TcpSocket::disconnect() {
  bool wasActive;
  uint64_t gen;
  {
    std::lock_guard lock(impl_->mutex);
    wasActive = impl_->state != Impl::State::Idle;
    impl_->state = Impl::State::Idle;
    gen = impl_->generation.fetch_add(1) + 1;
  }
  impl_->post([](Impl& s) { s.closeIo(); });
  if (wasActive) {
    impl_->deliver(gen, [](TcpSocketDelegate& d) {
      if (d.didDisconnect) d.didDisconnect(std::nullopt);
    });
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
