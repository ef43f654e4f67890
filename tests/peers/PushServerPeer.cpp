/*
 * Answers push frames on loopback connections from per-command scripts and keeps what it read for
 * a test to inspect. The listener hands a connection's socket to serve(), which loops: read a
 * head, read the body it announces, record the frame, wake the waiters, then take a reply from
 * nextReply() and send it whole, cut, split or not at all. Test calls and serve() share the
 * scripts, frames and connection counters under one mutex. A script must be set before its command
 * arrives, or the client gets the default success.
 */
#include "tests/peers/PushServerPeer.h"

#include <sys/socket.h>
#include <unistd.h>

namespace kuile::test {

namespace {
constexpr std::size_t kHead = 17;
// Bounds each read, the wait for a next head included, so a connection idle for 30 seconds is
// ended.
constexpr auto kReadWait = std::chrono::seconds(30);
}  // namespace

// Construction and start() are separate steps because serve() uses listener_, which must be
// assigned before a connection comes in.
PushServerPeer::PushServerPeer(std::string address) {
  listener_ = std::make_unique<LoopbackListener>(std::move(address), [this](int fd) { serve(fd); });
  listener_->start();
}

// Stops the listener first, while the mutex, scripts and frames that serve() uses still exist.
PushServerPeer::~PushServerPeer() { listener_->shutdown(); }

// Replaces what was left of the command's earlier script; an empty list brings back the default
// ok().
void PushServerPeer::script(int command, std::vector<PushReply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[command] = std::deque<PushReply>(replies.begin(), replies.end());
}

std::vector<PushFrameSeen> PushServerPeer::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool PushServerPeer::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

// Also true at once when no connection has been served yet, so wait for a frame first.
bool PushServerPeer::waitForClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_ == 0; });
}

// The length counts the head too and is big-endian: a 300-byte body gives 317, written as 00 00 01
// 3D.
std::vector<uint8_t> PushServerPeer::replyFrame(int command, uint8_t code, const std::vector<uint8_t>& body) {
  const uint32_t length = static_cast<uint32_t>(kHead + body.size());
  std::vector<uint8_t> out = {0x50,
                              0x0A,
                              0,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(length >> 24),
                              static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length),
                              0,
                              0,
                              0,
                              0,
                              1,
                              static_cast<uint8_t>(command),
                              code};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

PushReply PushServerPeer::nextReply(int command) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(command);
  if (it == scripts_.end() || it->second.empty()) return PushReply::ok();
  PushReply reply = it->second.front();
  // The last reply stays in the queue: a script of A, B answers A, B, B and so on.
  if (it->second.size() > 1) it->second.pop_front();
  return reply;
}

void PushServerPeer::serve(int fd) {
  std::size_t connection;
  {
    std::lock_guard lock(mutex_);
    ++open_;
    connection = ++connections_;
  }
  bool open = true;
  while (open && !listener_->stopping()) {
    std::vector<uint8_t> frame;
    if (!listener_->readExactly(fd, kHead, frame, kReadWait)) break;
    PushFrameSeen seen;
    seen.connection = connection;
    seen.random =
        uint32_t{frame[2]} | (uint32_t{frame[3]} << 8) | (uint32_t{frame[4]} << 16) | (uint32_t{frame[5]} << 24);
    const uint32_t length =
        (uint32_t{frame[6]} << 24) | (uint32_t{frame[7]} << 16) | (uint32_t{frame[8]} << 8) | uint32_t{frame[9]};
    seen.command = frame[15];
    // A bad head is still recorded and answered; only headOk tells the test. A length below 17
    // counts as bad and reads no body.
    bool fixedOk = frame[0] == 0x50 && frame[1] == 0x0A && frame[10] == 0 && frame[11] == 0 && frame[12] == 0 &&
                   frame[13] == 0 && frame[14] == 1 && frame[16] == 0 && length >= kHead && seen.random <= 4;
    if (length > kHead && !listener_->readExactly(fd, length - kHead, frame, kReadWait)) break;
    seen.headOk = fixedOk;
    seen.fields = kzoDecode(std::span<const uint8_t>(frame).subspan(kHead));
    seen.frame = frame;
    // Copied out because seen is moved into the list before the reply is chosen.
    const int command = seen.command;
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(seen));
    }
    changed_.notify_all();

    const PushReply reply = nextReply(command);
    switch (reply.kind) {
      case PushReply::Kind::Result:
        open = LoopbackListener::sendAll(fd, replyFrame(command, reply.code, reply.body).data(),
                                         kHead + reply.body.size());
        break;
      case PushReply::Kind::HeadOnly: {
        auto out = replyFrame(command, 0, {});
        open = LoopbackListener::sendAll(fd, out.data(), out.size());
        break;
      }
      case PushReply::Kind::Short: {
        auto out = replyFrame(command, 0, {});
        // Ten bytes end just after the length field, so the command and result code never arrive.
        LoopbackListener::sendAll(fd, out.data(), 10);
        open = false;
        break;
      }
      case PushReply::Kind::Split: {
        auto out = replyFrame(command, 0, reply.body);
        // The cut falls inside the head: a bare 17-byte frame splits into 8 and 9, one of 20 bytes
        // or more after byte 10.
        const std::size_t first = out.size() / 2 < 10 ? out.size() / 2 : 10;
        open = LoopbackListener::sendAll(fd, out.data(), first) && listener_->sleepFor(std::chrono::milliseconds(50)) &&
               LoopbackListener::sendAll(fd, out.data() + first, out.size() - first);
        break;
      }
      case PushReply::Kind::CutShort: {
        auto out = replyFrame(command, 0, reply.body);
        // The head still announces the full body: with 9 bytes of body, 21 of the 26 bytes go out.
        LoopbackListener::sendAll(fd, out.data(), kHead + reply.body.size() / 2);
        open = false;
        break;
      }
      case PushReply::Kind::CloseBeforeReply: open = false; break;
      case PushReply::Kind::Reset:
        LoopbackListener::resetAndClose(fd);
        // The socket is already closed here; -1 keeps the cleanup below from closing the number
        // again.
        fd = -1;
        open = false;
        break;
      case PushReply::Kind::Silence:
        // Until the client goes away or the peer stops.
        while (!listener_->stopping()) {
          if (!listener_->waitReadable(fd, std::chrono::milliseconds(200))) continue;
          uint8_t buf[512];
          if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
        open = false;
        break;
    }
  }
  if (fd >= 0) {
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  {
    // Counted down only after the socket is closed, so waitForClosed() cannot return early for
    // this connection.
    std::lock_guard lock(mutex_);
    --open_;
  }
  changed_.notify_all();
}

}  // namespace kuile::test
