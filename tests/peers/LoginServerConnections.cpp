// The login server peer's connections: TCP frames and HTTP requests read off a socket, and the
// answers written back. What a frame means is decided in LoginServerPeer.cpp.

#include "tests/peers/LoginServerPeer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kuile::test {
namespace {

constexpr auto kFrameReadTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxHttpHead = 16 * 1024;

uint16_t beU16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

}  // namespace

// Bytes of one connection, read as the server needs them: what was read ahead first, then the socket.
class LoginServerPeer::ConnectionReader {
 public:
  ConnectionReader(const LoopbackListener& listener, int fd) : listener_(listener), fd_(fd) {}

  // Waits without a limit (until the client leaves or the server stops) for the next byte, and keeps it.
  std::optional<uint8_t> peek() {
    while (buffer_.empty()) {
      if (listener_.stopping()) return std::nullopt;
      if (!listener_.waitReadable(fd_, std::chrono::milliseconds(200))) continue;
      if (!fill()) return std::nullopt;
    }
    return buffer_.front();
  }

  // The next frame's first n bytes: waits for the first byte without a limit, for the rest up to the
  // frame time-out.
  bool readNextFrameStart(std::size_t n, Bytes& out) { return peek() && read(n, out); }

  bool read(std::size_t n, Bytes& out) {
    const auto deadline = std::chrono::steady_clock::now() + kFrameReadTimeout;
    while (buffer_.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !listener_.waitReadable(fd_, left) || !fill()) return false;
    }
    out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }

  // Reads until `marker` is in the buffer (at most `limit` bytes); the bytes up to and with it.
  bool readUntil(std::string_view marker, std::size_t limit, std::string& out) {
    for (;;) {
      auto it = std::search(buffer_.begin(), buffer_.end(), marker.begin(), marker.end());
      if (it != buffer_.end()) {
        const auto end = it + static_cast<std::ptrdiff_t>(marker.size());
        out.assign(buffer_.begin(), end);
        buffer_.erase(buffer_.begin(), end);
        return true;
      }
      if (buffer_.size() > limit || !listener_.waitReadable(fd_, kFrameReadTimeout) || !fill()) return false;
    }
  }

  // Holds the connection until the client leaves or the server stops, reading whatever comes.
  void holdUntilClosed() {
    for (;;) {
      if (listener_.stopping()) return;
      if (!listener_.waitReadable(fd_, std::chrono::milliseconds(200))) continue;
      uint8_t buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  bool fill() {
    uint8_t buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.insert(buffer_.end(), buf, buf + n);
    return true;
  }

  const LoopbackListener& listener_;
  int fd_;
  Bytes buffer_;
};

// ---- Connections --------------------------------------------------------------------------------

void LoginServerPeer::serve(int fd) {
  std::size_t connection;
  {
    std::lock_guard lock(mutex_);
    connection = nextConnection_++;
  }
  // The first byte tells the road: 'P' of "POST" is HTTP, anything else the framed stream.
  ConnectionReader reader(*listener_, fd);
  const auto first = reader.peek();
  if (!first) {
    ::close(fd);
    return;
  }
  if (*first == 'P') {
    serveHttp(fd, connection, reader);
  } else {
    serveTcp(fd, connection, reader);
  }
}

void LoginServerPeer::serveTcp(int fd, std::size_t connection, ConnectionReader& reader) {
  for (;;) {
    Bytes frame;
    if (!reader.readNextFrameStart(3, frame)) break;
    const uint16_t length = beU16(frame, 1);
    if (frame[0] != kFrameStart || length < 4) {
      // No way to find the next frame in the stream: note it and end the connection.
      LoginRequestSeen seen;
      seen.connection = connection;
      seen.frame = frame;
      seen.error = frame[0] != kFrameStart ? "bad start byte" : "length field too small";
      finish(std::move(seen));
      break;
    }
    if (!reader.read(length - 3u, frame)) {
      LoginRequestSeen seen;
      seen.connection = connection;
      seen.frame = frame;
      seen.error = "frame cut short";
      finish(std::move(seen));
      break;
    }
    const Answer answer = handleFrame(std::move(frame), LoginRequestSeen::Transport::Tcp, connection, {});
    waitWhileHeld();
    if (answer.reply.delay.count() > 0 && !listener_->sleepFor(answer.reply.delay)) break;
    bool open = true;
    switch (answer.reply.fault) {
      case LoginFault::Reset: LoopbackListener::resetAndClose(fd); return;
      case LoginFault::Close:
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        return;
      case LoginFault::Silence:
        reader.holdUntilClosed();
        open = false;
        break;
      case LoginFault::Truncate:
      case LoginFault::CutShort: {
        if (answer.frame) {
          const std::size_t n = answer.reply.faultValue ? std::min(answer.reply.faultValue, answer.frame->size())
                                                        : answer.frame->size() / 2;
          LoopbackListener::sendAll(fd, answer.frame->data(), n);
        }
        ::shutdown(fd, SHUT_WR);
        open = false;
        break;
      }
      default:
        if (!answer.frame) {
          open = false;  // nothing to answer with: the client sees the connection end
          break;
        }
        open = LoopbackListener::sendAll(fd, answer.frame->data(), answer.frame->size());
        break;
    }
    if (!open) break;
  }
  ::close(fd);
}

void LoginServerPeer::serveHttp(int fd, std::size_t connection, ConnectionReader& reader) {
  std::string head;
  if (!reader.readUntil("\r\n\r\n", kMaxHttpHead, head)) {
    ::close(fd);
    return;
  }
  std::istringstream lines(head);
  std::string line, method, target;
  std::getline(lines, line);
  std::istringstream(line) >> method >> target;
  std::size_t length = 0;
  bool expectContinue = false;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "content-length") length = std::strtoul(line.c_str() + colon + 1, nullptr, 10);
    if (name == "expect" && line.find("100-continue") != std::string::npos) expectContinue = true;
  }
  if (expectContinue) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    LoopbackListener::sendAll(fd, kContinue, sizeof kContinue - 1);
  }
  Bytes body;
  if (length > 0xFFFF || !reader.read(length, body)) {
    ::close(fd);
    return;
  }
  const std::string path = target.substr(0, target.find('?'));
  Answer answer;
  if (method != "POST" || path != kHttpPath) {
    LoginRequestSeen seen;
    seen.transport = LoginRequestSeen::Transport::Http;
    seen.connection = connection;
    seen.httpPath = path;
    seen.frame = body;
    seen.error = "not a login POST";
    finish(std::move(seen));
    answer.reply.httpStatus = 404;
  } else {
    answer = handleFrame(std::move(body), LoginRequestSeen::Transport::Http, connection, path);
    waitWhileHeld();
  }
  if (answer.reply.delay.count() > 0 && !listener_->sleepFor(answer.reply.delay)) {
    ::close(fd);
    return;
  }
  switch (answer.reply.fault) {
    case LoginFault::Reset: LoopbackListener::resetAndClose(fd); return;
    case LoginFault::Close:
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      return;
    case LoginFault::Silence:
      reader.holdUntilClosed();
      ::close(fd);
      return;
    default: break;
  }
  Bytes out = answer.frame.value_or(Bytes{});
  const std::size_t announced = out.size();
  if (answer.reply.fault == LoginFault::Truncate || answer.reply.fault == LoginFault::CutShort) {
    out.resize(answer.reply.faultValue ? std::min(answer.reply.faultValue, out.size()) : out.size() / 2);
  }
  int status = answer.reply.httpStatus;
  if (!answer.frame && status == 200) status = 500;  // nothing to answer with
  // A reply cut short announces the whole body: the response ends before its length.
  const std::size_t bodyLength = answer.reply.fault == LoginFault::CutShort ? announced : out.size();
  std::string response = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(bodyLength) +
                         "\r\nConnection: close\r\n\r\n";
  response.append(out.begin(), out.end());
  LoopbackListener::sendAll(fd, response.data(), response.size());
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the descriptor goes (closing with unread bytes resets).
  reader.holdUntilClosed();
  ::close(fd);
}

}  // namespace kuile::test
