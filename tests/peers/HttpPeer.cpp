/*
 * Answers HTTP requests on a loopback port from scripted replies or a folder, and records what was
 * asked. The listener hands each connection to handle, which reads the head and body, lets
 * replyFor record the request and choose an answer under mutex_, then waits out a hold or delay
 * before sending. The test's thread changes scripts, holds and the folder through the same mutex,
 * so a change counts from the next request recorded. A separate lock covers only the hand-over of
 * listener_ to the serving thread.
 */
#include "tests/peers/HttpPeer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/text/Ascii.h"

namespace kuile::test {
namespace {

// Tested before each read, so a head can pass this limit by up to one read buffer (8192 bytes)
// before the connection is given up.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

// Waits up to two seconds for bytes, so a stuck client cannot hold the peer.
bool readSome(const LoopbackListener& listener, int fd, std::string& into) {
  if (!listener.waitReadable(fd, std::chrono::seconds(2))) return false;
  char buf[8192];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string contentTypeFor(const std::filesystem::path& p) {
  const std::string ext = platform::lowercased(p.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js") return "application/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".png") return "image/png";
  if (ext == ".xml") return "application/xml";
  return "application/octet-stream";
}

}  // namespace

HttpReply HttpReply::ok(std::string body, std::string contentType) {
  HttpReply r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

HttpReply HttpReply::withStatus(int code, std::string body) {
  HttpReply r;
  r.status = code;
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::dropped() {
  HttpReply r;
  r.drop = true;
  return r;
}

// The listener's thread reads `listener_` while serving, and the constructor sets it after the
// listener (and its thread) started: both sides take this lock.
namespace {
std::mutex& listenerSlotMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

HttpPeer::HttpPeer(std::string address) {
  std::lock_guard lock(listenerSlotMutex());
  listener_ = std::make_unique<LoopbackListener>(
      std::move(address),
      [this](int fd) {
        handle(fd);
        ::close(fd);
      },
      0, LoopbackListener::Connections::OneAtATime);
  listener_->start();
}

HttpPeer::~HttpPeer() {
  {
    // closed_ is set before the wake-ups, so a handler leaving its hold or delay sees it and
    // returns without answering. Both wake-ups come before the shutdown, since a handler could
    // otherwise stay in its hold for up to kLongestHold.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  closing_.notify_all();
  released_.open();
  listener_->shutdown();
}

void HttpPeer::holdReplies() {
  std::lock_guard lock(mutex_);
  // The gate closes under the same lock that sets holding_, so a request marked as held cannot
  // find it still open from an earlier release.
  released_.close();
  holding_ = true;
}

void HttpPeer::releaseReplies() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  released_.open();
}

std::string HttpPeer::url(std::string_view path) const {
  return "http://" + LoopbackAddress::inUrl(listener_->address()) + ":" + std::to_string(port()) + std::string(path);
}

void HttpPeer::script(const std::string& path, std::vector<HttpReply> replies) {
  std::lock_guard lock(mutex_);
  // Replaces whatever was left of an earlier script. An empty list counts as no script, and the
  // path falls back to the folder or 404.
  scripts_[path] = std::move(replies);
}

void HttpPeer::serveFolder(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(dir);
}

std::vector<HttpRequestSeen> HttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t HttpPeer::requestCount(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(seen_.begin(), seen_.end(), [&](const auto& r) { return r.path == path; }));
}

void HttpPeer::handle(int fd) {
  const LoopbackListener* listener = nullptr;
  {
    std::lock_guard lock(listenerSlotMutex());
    listener = listener_.get();
  }
  std::string data;
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead || !readSome(*listener, fd, data)) return;
  }
  HttpRequestSeen req;
  std::istringstream head(data.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  {
    std::istringstream first(line);
    std::string version;
    first >> req.method >> req.target >> version;
  }
  // "/a.html?x=1" gives "/a.html"; without a "?" find returns npos and the whole target is kept.
  req.path = req.target.substr(0, req.target.find('?'));
  while (std::getline(head, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // A header sent twice keeps its last value.
    req.headers[platform::lowercased(line.substr(0, colon))] =
        platform::trimmed(std::string_view(line).substr(colon + 1));
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    // A value that is not a number reads as 0, and a huge one is cut to kMaxBody, so the loop
    // below has a bounded amount to wait for.
    length = std::min<std::size_t>(std::strtoull(it->second.c_str(), nullptr, 10), kMaxBody);
  }
  // The last read of the head may already have brought part of the body; the 4 skips the blank
  // line's "\r\n\r\n".
  req.body = data.substr(headEnd + 4);
  while (req.body.size() < length) {
    // A client that stalls or closes early still gets its request recorded and answered, with the
    // body as far as it came.
    if (!readSome(*listener, fd, req.body)) break;
  }
  bool held = false;
  const HttpReply reply = replyFor(req, held);
  // The result of the wait is ignored on purpose: when the longest hold runs out, the answer goes
  // out as if released. Only the peer's end cancels it.
  if (held) {
    (void)released_.wait(kLongestHold);
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    // The wait gives up mutex_ while it sleeps, so the test can still read requests() during a
    // delay. It returns true only when the peer is closing.
    if (closing_.wait_for(lock, reply.delay, [this] { return closed_; })) return;
  }
  // Tested after the hold and the delay, so a dropped connection can also be made to hang first.
  if (reply.drop) return;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonFor(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  // A HEAD answer keeps the Content-Length of the full body but sends none of it.
  if (req.method != "HEAD") out += reply.body;
  LoopbackListener::sendAll(fd, out.data(), out.size());
  ::shutdown(fd, SHUT_WR);
}

HttpReply HttpPeer::replyFor(const HttpRequestSeen& request, bool& held) {
  std::lock_guard lock(mutex_);
  // Recorded before an answer is chosen, so requestCount includes requests that are dropped, held
  // or answered 404.
  seen_.push_back(request);
  held = holding_;
  if (auto it = scripts_.find(request.path); it != scripts_.end() && !it->second.empty()) {
    // Copied before the erase, which would destroy it. With {dropped, dropped, page}, the first
    // two requests are dropped and the third takes the page, which stays as the last entry and
    // answers every later one.
    HttpReply r = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return r;
  }
  if (folder_) {
    // The leading "/" has to go: joining a folder with an absolute path yields that path alone and
    // loses the folder.
    const std::filesystem::path rel = std::filesystem::path(request.path).relative_path();
    // Refuse paths that climb out of the folder.
    for (const auto& part : rel) {
      if (part == "..") return HttpReply::withStatus(404, "not found");
    }
    std::ifstream in(*folder_ / rel, std::ios::binary);
    // A directory can open as a stream on Linux, so a request for "/" needs the file type test to
    // end in 404.
    if (in && std::filesystem::is_regular_file(*folder_ / rel)) {
      std::ostringstream s;
      s << in.rdbuf();
      return HttpReply::ok(s.str(), contentTypeFor(rel));
    }
  }
  return HttpReply::withStatus(404, "not found");
}

}  // namespace kuile::test
