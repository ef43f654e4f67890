/*
 * Serves HTTP/1.1 on loopback with replies chosen by a handler or a script, including late, broken
 * and missing ones. For each connection serve() loops: read a bounded head, split it into request
 * line and headers, read the body by Content-Length, record the request, choose the reply and act
 * on its kind. Only a complete answer with keeping switched on leads to another round; other
 * outcomes close the socket. The mutex guards the request list, script position and handler, which
 * test calls use as well.
 */
#include "tests/peers/ScriptedHttpPeer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "platform/text/Ascii.h"

namespace kuile::test {
namespace {

// Checked after a read that did not complete the head, so a head may pass this by part of one
// read.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(5);
// A kept connection waits this long for its next request: the client's next exchange may come late
// on a loaded machine, and a close before it would make the client open another connection.
constexpr auto kKeptIdle = std::chrono::seconds(60);

// Other codes get a placeholder phrase; the number carries the meaning for a client.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// The listener is assigned before start(), because serve() uses listener_ as soon as a connection
// comes.
ScriptedHttpPeer::ScriptedHttpPeer(std::string address, uint16_t port) {
  listener_ = std::make_unique<LoopbackListener>(
      std::move(address), [this](int fd) { serve(fd); }, port);
  listener_->start();
}

// Stops the listener before the members that serve() uses are destroyed.
ScriptedHttpPeer::~ScriptedHttpPeer() { listener_->shutdown(); }

// Starts from the first reply again, even if an earlier script was partly used.
void ScriptedHttpPeer::script(std::vector<HttpPeerReply> replies) {
  std::lock_guard lock(mutex_);
  script_ = std::move(replies);
  next_ = 0;
}

// A set handler takes over from the script, whose position then stands still; an empty handler
// gives control back to it.
void ScriptedHttpPeer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpPeerRequest> ScriptedHttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Polls every 5 ms. The check after the loop catches a request that came during the last sleep,
// and makes a zero timeout a plain test.
bool ScriptedHttpPeer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (requests_.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(mutex_);
  return requests_.size() >= n;
}

void ScriptedHttpPeer::serve(int fd) {
  // Requests one after another; the connection ends after the first answer unless kept.
  bool kept = false;
  for (;;) {
    // The head, bounded; then the body by its Content-Length, bounded.
    std::string head;
    std::vector<uint8_t> rest;
    for (;;) {
      // The long wait covers only the gap between requests; once a byte of the next head has come,
      // the short limit applies again.
      if (!listener_->waitReadable(fd, kept && head.empty() ? kKeptIdle : kReadTimeout)) {
        ::close(fd);
        return;
      }
      uint8_t buf[4096];
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ::close(fd);
        return;
      }
      head.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(r));
      // Searches all the bytes so far, as the blank line may be split between two reads.
      const auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Bytes after the blank line already belong to the body and are kept for it.
        rest.assign(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());
        head.resize(end);
        break;
      }
      if (head.size() > kMaxHead) {
        ::close(fd);
        return;
      }
    }
    HttpPeerRequest request;
    std::size_t pos = head.find("\r\n");
    const std::string first = head.substr(0, pos);
    const auto sp1 = first.find(' ');
    // "GET /a?b=1 HTTP/1.1" gives method GET and target "/a?b=1", and the path becomes "/a". A
    // line with fewer than two spaces ends the connection.
    const auto sp2 = first.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      ::close(fd);
      return;
    }
    request.method = first.substr(0, sp1);
    const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    request.path = target.substr(0, target.find('?'));
    // pos stands on the line break before a header. In "GET / HTTP/1.1", CR LF, "Host: x" it is
    // 14, so the header starts at 16; no break follows, and the loop ends after it. A repeated
    // name keeps its last value.
    while (pos != std::string::npos && pos < head.size()) {
      const auto next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string_view text(line);
        request.headers[platform::lowercased(platform::trimmed(text.substr(0, colon)))] =
            platform::trimmed(text.substr(colon + 1));
      }
      pos = next;
    }
    // Without the header, or with text that is no number, the body counts as empty.
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      length = std::strtoull(it->second.c_str(), nullptr, 10);
    }
    if (length > kMaxBody) {
      ::close(fd);
      return;
    }
    request.body = std::move(rest);
    if (request.body.size() < length &&
        !listener_->readExactly(fd, length - request.body.size(), request.body, kReadTimeout)) {
      ::close(fd);
      return;
    }
    // Drops what came beyond the announced length: of 8 bytes with length 5, the last 3 are lost.
    // A client must therefore wait for the answer before sending its next request.
    request.body.resize(std::min(request.body.size(), length));

    HttpPeerReply reply;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler, the delay and the reply, so a test can see a request whose
      // client is still waiting.
      requests_.push_back(request);
      handler = handler_;
      if (!handler) {
        if (script_.empty()) {
          reply = HttpPeerReply::answer(404);
        } else {
          // Past the end the last reply repeats: two replies are used as 0, 1, 1 and so on.
          reply = script_[std::min(next_, script_.size() - 1)];
          ++next_;
        }
      }
    }
    // Runs outside the lock, so a handler may block or call requests() without a deadlock.
    if (handler) reply = handler(request);

    // An interrupted wait closes the connection with no answer.
    if (reply.delay.count() > 0 && !listener_->sleepFor(reply.delay)) {
      ::close(fd);
      return;
    }
    switch (reply.kind) {
      case HttpPeerReply::Kind::Answer: {
        const std::size_t announced = reply.announcedLength.value_or(reply.body.size());
        // A wrong announced length forces a close, since the client could not tell where the next
        // answer starts: 100 announced with 40 sent ends after the 40.
        const bool keep = keep_.load() && announced == reply.body.size();
        std::string text =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
            "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(announced) +
            (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
        // The head goes out alone, then the callback decides: false closes the connection with the
        // announced body unsent.
        if (reply.bodyAfter) {
          LoopbackListener::sendAll(fd, text.data(), text.size());
          if (!reply.bodyAfter()) {
            ::close(fd);
            return;
          }
          LoopbackListener::sendAll(fd, reply.body.data(), reply.body.size());
        } else {
          text.append(reply.body.begin(), reply.body.end());
          LoopbackListener::sendAll(fd, text.data(), text.size());
        }
        if (keep) {
          kept = true;
          // Goes to the outer loop for the next request on this socket.
          continue;
        }
        ::shutdown(fd, SHUT_WR);
        // Let the client read to the end before the socket goes.
        listener_->waitReadable(fd, std::chrono::seconds(2));
        ::close(fd);
        return;
      }
      case HttpPeerReply::Kind::Silence:
        for (;;) {
          // Wakes every 200 ms to see whether the listener is stopping; incoming bytes are read
          // and dropped until the client closes.
          if (!listener_->waitReadable(fd, std::chrono::milliseconds(200))) {
            if (listener_->stopping()) break;
            continue;
          }
          uint8_t buf[1024];
          if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
        ::close(fd);
        return;
      case HttpPeerReply::Kind::Close:
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        return;
      case HttpPeerReply::Kind::Reset: LoopbackListener::resetAndClose(fd); return;
    }
  }
}

}  // namespace kuile::test
