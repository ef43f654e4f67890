// The client side of the test login server's tests: a client over loopback TCP or HTTP POST on the
// test side's codec, the password login it sends, and reading the replies.
#pragma once

#include "tests/peers/LoginServerPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/net/HttpClient.h"
#include "tests/support/login/RecordCodec.h"
#include "tests/support/login/ServerRecords.h"
#include "tests/support/login/TransferFrame.h"

namespace {

using namespace kuile::test;
using namespace std::chrono_literals;
using Transport = LoginRequestSeen::Transport;

constexpr uint32_t kUin = 10001;
constexpr uint32_t kAppId = 42;
const std::string kPassword = "correct horse";

inline TeaKey keyOf(std::span<const uint8_t> b) {
  TeaKey k{};
  std::copy_n(b.begin(), 16, k.begin());
  return k;
}

inline int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the client side got back for one request.
struct ClientResult {
  Bytes bytes;          // every byte the server sent (the HTTP body over HTTP)
  bool reset = false;   // the connection was reset
  bool closed = false;  // the server ended the connection (after `bytes`)
  int httpStatus = 0;
};

// Reads until `want` bytes came, the connection ended, or `timeout` passed.
inline void readInto(int fd, ClientResult& out, std::size_t want, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.bytes.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      out.reset = errno == ECONNRESET;
      out.closed = true;
      return;
    }
    if (n == 0) {
      out.closed = true;
      return;
    }
    out.bytes.insert(out.bytes.end(), buf, buf + n);
  }
}

// The client side over one road: TCP keeps one connection for every exchange; HTTP posts each frame.
class TestClient {
 public:
  TestClient(const LoginServerPeer& server, Transport transport) : port_(server.port()), transport_(transport) {}
  ~TestClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends a frame and reads one reply frame (TCP: by its length field; HTTP: the whole body).
  ClientResult exchange(const Bytes& frame, std::chrono::milliseconds timeout = 5s) {
    ClientResult out;
    if (transport_ == Transport::Tcp) {
      if (fd_ < 0) fd_ = connectTo(port_);
      EXPECT_TRUE(sendBytes(fd_, frame));
      readInto(fd_, out, 3, timeout);
      if (out.bytes.size() >= 3 && !out.closed) {
        const std::size_t length = static_cast<std::size_t>(out.bytes[1] << 8 | out.bytes[2]);
        readInto(fd_, out, std::max<std::size_t>(length, 3), timeout);
      }
      return out;
    }
    const int fd = connectTo(port_);
    std::string request = "POST " + std::string(LoginServerPeer::kHttpPath) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(frame.size()) + "\r\n\r\n";
    request.append(frame.begin(), frame.end());
    EXPECT_TRUE(sendBytes(fd, Bytes(request.begin(), request.end())));
    ClientResult raw;
    readInto(fd, raw, SIZE_MAX, timeout);
    ::close(fd);
    out.reset = raw.reset;
    out.closed = true;
    const std::string text(raw.bytes.begin(), raw.bytes.end());
    const auto headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos) return out;
    out.httpStatus = std::atoi(text.c_str() + text.find(' ') + 1);
    out.bytes.assign(raw.bytes.begin() + static_cast<std::ptrdiff_t>(headEnd + 4), raw.bytes.end());
    return out;
  }

  int fd() const { return fd_; }

 private:
  static bool sendBytes(int fd, const Bytes& b) { return LoopbackListener::sendAll(fd, b.data(), b.size()); }
  uint16_t port_;
  Transport transport_;
  int fd_ = -1;
};

Bytes record(uint16_t tag, Bytes value) { return tlvBytes(tag, value); }

// A password login (sub-command 9) as the library builds it, with its password ticket and 0x144.
struct PasswordLogin {
  std::vector<Bytes> records;
  TeaKey a1{};
  TgtgtPlain tgtgt;
};

inline PasswordLogin passwordLogin(uint32_t uin, const std::string& password, bool withBackSig = false) {
  PasswordLogin out;
  out.a1 = keyOf(testRandomBytes(16));
  out.tgtgt.appId = kAppId;
  out.tgtgt.uin = uin;
  out.tgtgt.flag = 1;
  out.tgtgt.passwordMd5 = testMd5(std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
  out.tgtgt.a1Key = out.a1;
  out.tgtgt.subAppId = 1;
  out.tgtgt.sigSrc = 1;
  const Bytes ticket = teaEncryptRandom(out.tgtgt.encode(), tgtgtKey(out.tgtgt.passwordMd5, uin));
  RecordWriter app;
  app.u16(0).u32(1).u32(kAppId).u32(1).u32(1).u32(0xC0);
  const Bytes inner144 = countedRecordList({record(0x128, Bytes(31, 0x28)), record(0x124, Bytes(12, 0))});
  out.records = {record(0x100, app.data()), record(0x107, {0, 1, 1, 0, 0, 1}),
                 record(0x116, {0, 0, 0, 0x7F, 0xFC, 0, 0, 0, 0, 0}), record(0x142, {0, 0, 0, 3, 'a', 'p', 'p'}),
                 record(0x16e, {'d', 'e', 'v'})};
  if (withBackSig) out.records.push_back(record(0x172, {0xB1, 0xB2}));
  out.records.push_back(record(0x144, teaEncryptRandom(inner144, out.a1)));
  out.records.push_back(record(0x145, Bytes(16, 0x45)));
  out.records.push_back(record(0x106, ticket));
  out.records.push_back(record(0x191, {1}));
  return out;
}

Bytes requestFrame(uint32_t uin, uint16_t subCommand, const std::vector<Bytes>& records,
                   const TestKeyAgreement& agreement, uint8_t type = 1, TeaKey* sKeyOut = nullptr) {
  ClientPkgHead head;
  head.uin = uin;
  const TeaKey sKey = keyOf(testRandomBytes(16));
  if (sKeyOut) *sKeyOut = sKey;
  return buildLoginRequestFrame(head, type, sKey, agreement.clientPublicKey, buildLoginRequestBody(subCommand, records),
                                agreement.shareKey);
}

// The reply's body, deciphered under `key`.
inline std::optional<LoginReplyBody> readReply(const Bytes& frame, const TeaKey& key) {
  auto f = parseLoginReplyFrame(frame);
  if (!f) return std::nullopt;
  auto plain = teaChainDecrypt(f->cipher, key);
  if (!plain) return std::nullopt;
  return parseLoginReplyBody(*plain);
}

inline const RawTlv* find(const std::vector<RawTlv>& records, uint16_t tag) {
  for (const auto& r : records) {
    if (r.tag == tag) return &r;
  }
  return nullptr;
}

inline std::vector<uint16_t> tagsOf(const std::vector<Bytes>& records) {
  std::vector<uint16_t> out;
  for (const auto& r : records) out.push_back(static_cast<uint16_t>(r[0] << 8 | r[1]));
  return out;
}

}  // namespace
