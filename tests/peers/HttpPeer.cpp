#include "tests/peers/HttpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kuile::test {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits up to two seconds for bytes, so a stuck client cannot hold the peer.
bool readSome(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return false;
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
  const std::string ext = lower(p.extension().string());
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

HttpPeer::HttpPeer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { loop(); });
}

HttpPeer::~HttpPeer() {
  const char c = 'x';
  (void)!::write(wakeFd_[1], &c, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

std::string HttpPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpPeer::script(const std::string& path, std::vector<HttpReply> replies) {
  std::lock_guard lock(mutex_);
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

void HttpPeer::loop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        handle(fd);
        ::close(fd);
      }
    }
  }
}

void HttpPeer::handle(int fd) {
  std::string data;
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead || !readSome(fd, data)) return;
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
  req.path = req.target.substr(0, req.target.find('?'));
  while (std::getline(head, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers[lower(line.substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    length = std::min<std::size_t>(std::strtoull(it->second.c_str(), nullptr, 10), kMaxBody);
  }
  req.body = data.substr(headEnd + 4);
  while (req.body.size() < length) {
    if (!readSome(fd, req.body)) break;
  }
  const HttpReply reply = replyFor(req);
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  if (reply.drop) return;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonFor(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (req.method != "HEAD") out += reply.body;
  sendAll(fd, out);
  ::shutdown(fd, SHUT_WR);
}

HttpReply HttpPeer::replyFor(const HttpRequestSeen& request) {
  std::lock_guard lock(mutex_);
  seen_.push_back(request);
  if (auto it = scripts_.find(request.path); it != scripts_.end() && !it->second.empty()) {
    HttpReply r = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return r;
  }
  if (folder_) {
    const std::filesystem::path rel = std::filesystem::path(request.path).relative_path();
    // Refuse paths that climb out of the folder.
    for (const auto& part : rel) {
      if (part == "..") return HttpReply::withStatus(404, "not found");
    }
    std::ifstream in(*folder_ / rel, std::ios::binary);
    if (in && std::filesystem::is_regular_file(*folder_ / rel)) {
      std::ostringstream s;
      s << in.rdbuf();
      return HttpReply::ok(s.str(), contentTypeFor(rel));
    }
  }
  return HttpReply::withStatus(404, "not found");
}

}  // namespace kuile::test
