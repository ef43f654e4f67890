/*
 * Accepts loopback connections and plays a script of steps on each. One thread polls the listening
 * socket together with a pipe and hands every accepted descriptor to the owner's callback, on a
 * new thread or on its own. Stopping writes one byte to the pipe that nobody reads, so the pipe
 * stays readable and ends present and later waits alike. TcpPeer supplies such a callback; it must
 * start the listener only after storing it, and shut it down before its own members go.
 */
#include "tests/peers/TcpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kuile::test {

uint16_t closedLoopbackPort() {
  // Port 0 in the zeroed address lets the system choose, and getsockname tells which it chose. The
  // socket never listens, and once it is closed a connection to the port is refused until another
  // program takes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

LoopbackListener::LoopbackListener(std::string address, std::function<void(int)> serve, uint16_t port,
                                   Connections connections)
    : address_(std::move(address)), serve_(std::move(serve)), mode_(connections) {
  // Loopback only: tests never listen elsewhere.
  std::optional<LoopbackAddress> loopback;
  // Checked before any descriptor is opened, so this throw has nothing to close.
  try {
    loopback.emplace(address_, port);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("cannot listen on " + address_ + ": not a loopback address");
  }
  LoopbackAddress& addr = *loopback;
  // Each failure names the address, the port and the system's reason: a person who named the port
  // (the test login server's --port) can act on them. Nothing made here outlives a throw.
  const auto fail = [&](const char* step) {
    // Taken first, because close() may overwrite errno. The destructor does not run when a
    // constructor throws, so the descriptors are closed here; those still at -1 were never opened.
    const int error = errno;
    for (const int fd : {listenFd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return std::runtime_error("cannot listen on " + address_ + ":" + std::to_string(port) + ": " + step +
                              std::strerror(error));
  };
  listenFd_ = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw fail("no socket: ");
  // Lets a named port be bound again while old connections on it linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, addr.get(), addr.length()) != 0 || ::listen(listenFd_, 64) != 0) throw fail("");
  // For port 0 the real number is known only after the bind, so it is read back into the address.
  socklen_t len = addr.length();
  ::getsockname(listenFd_, addr.get(), &len);
  port_ = addr.port();
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw fail("no pipe: ");
}

void LoopbackListener::start() {
  if (!acceptThread_.joinable()) acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackListener::~LoopbackListener() {
  // The threads poll these descriptors, so they must have ended before the closes below.
  shutdown();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LoopbackListener::shutdown() {
  stop();
  // The accepting thread goes first, since it is the one that adds to threads_; after this the
  // list can no longer grow. A second call finds nothing left to join.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsMutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void LoopbackListener::stop() {
  // Only the first caller writes the byte; later calls do nothing.
  if (stopping_.exchange(true)) return;
  const char c = 'x';
  [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
}

void LoopbackListener::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Time-outs and interrupted polls both come back to the check of the flag.
    if (::poll(fds, 2, 1000) <= 0) continue;
    // Stop wins over a client that is waiting at the same moment.
    if (fds[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    if (mode_ == Connections::OneAtATime) {
      serve_(fd);
      continue;
    }
    // A finished thread stays in the list until shutdown() joins it.
    std::lock_guard lock(threadsMutex_);
    threads_.emplace_back([this, fd] { serve_(fd); });
  }
}

bool LoopbackListener::waitReadable(int fd, std::chrono::milliseconds timeout) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
  // An error or a hang-up sets revents as well, so the caller's recv() returns at once and reports
  // it. After a stop the answer is false even if bytes are waiting.
  return n > 0 && !fds[1].revents && fds[0].revents;
}

bool LoopbackListener::sleepFor(std::chrono::milliseconds d) const {
  pollfd p{wake_[0], POLLIN, 0};
  // Zero means the full time passed; the stop byte makes poll return 1.
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

bool LoopbackListener::readExactly(int fd, std::size_t n, std::vector<uint8_t>& out,
                                   std::chrono::milliseconds timeout) const {
  std::size_t got = 0;
  std::vector<uint8_t> buf(n);
  while (got < n) {
    if (!waitReadable(fd, timeout)) return false;
    const ssize_t r = ::recv(fd, buf.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  // Added only when complete: if 3 of 8 bytes came before the end, `out` stays as it was.
  out.insert(out.end(), buf.begin(), buf.end());
  return true;
}

bool LoopbackListener::sendAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error; a SIGPIPE would by
    // default end the whole test program. One send may take only part of the bytes, hence the
    // loop.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void LoopbackListener::resetAndClose(int fd) {
  // Lingering on, with zero seconds: close() then drops unsent data and sends RST.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

TcpPeer::TcpPeer(std::string address, uint16_t port) {
  listener_ = std::make_unique<LoopbackListener>(
      std::move(address), [this](int fd) { serve(fd); }, port);
  // Only now, because serve() goes through listener_, which is null until the assignment above is
  // done.
  listener_->start();
}

// Joins the connection threads while listener_ and the members they use are still whole.
TcpPeer::~TcpPeer() { listener_->shutdown(); }

void TcpPeer::script(std::vector<std::vector<TcpPeerStep>> perConnection) {
  std::lock_guard lock(mutex_);
  scripts_ = std::move(perConnection);
  next_ = 0;
}

std::vector<std::vector<uint8_t>> TcpPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void TcpPeer::serve(int fd) {
  std::vector<TcpPeerStep> steps;
  std::size_t index;
  {
    std::lock_guard lock(mutex_);
    // With two scripts, connections 0, 1 and 2 take scripts 0, 1 and 1. The steps are copied, so
    // script() can replace the list while this connection runs.
    if (!scripts_.empty()) steps = scripts_[std::min(next_, scripts_.size() - 1)];
    ++next_;
    // An index, not a reference: a later connection may grow the vector and move its elements.
    index = received_.size();
    received_.emplace_back();
  }
  constexpr auto kReadTimeout = std::chrono::seconds(5);
  bool open = true;
  for (const auto& step : steps) {
    if (!open) break;
    switch (step.kind) {
      case TcpPeerStep::Kind::Read: {
        std::vector<uint8_t> got;
        if (!listener_->readExactly(fd, step.readBytes, got, kReadTimeout)) {
          open = false;
          break;
        }
        std::lock_guard lock(mutex_);
        received_[index].insert(received_[index].end(), got.begin(), got.end());
        break;
      }
      case TcpPeerStep::Kind::Send: open = LoopbackListener::sendAll(fd, step.data.data(), step.data.size()); break;
      case TcpPeerStep::Kind::Wait: open = listener_->sleepFor(step.wait); break;
      case TcpPeerStep::Kind::Await: open = step.until(); break;
      case TcpPeerStep::Kind::ReceiveBuffer: {
        const int size = static_cast<int>(step.readBytes);
        open = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
        break;
      }
      case TcpPeerStep::Kind::Silence: {
        // Until the client goes away or the peer stops; bytes that come are read and kept.
        for (;;) {
          // False means either 200 ms of quiet or a stop, so the flag tells which.
          if (!listener_->waitReadable(fd, std::chrono::milliseconds(200))) {
            if (listener_->stopping()) break;
            continue;
          }
          uint8_t buf[4096];
          const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r <= 0) break;
          std::lock_guard lock(mutex_);
          received_[index].insert(received_[index].end(), buf, buf + r);
        }
        open = false;
        break;
      }
      case TcpPeerStep::Kind::Close:
        // A clean end (FIN); closing with unread bytes would send a reset instead.
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        // Marks the descriptor as closed for the last line of this function; closing the number
        // twice could hit a descriptor opened since by another thread.
        fd = -1;
        open = false;
        break;
      case TcpPeerStep::Kind::Reset:
        LoopbackListener::resetAndClose(fd);
        fd = -1;
        open = false;
        break;
    }
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace kuile::test
