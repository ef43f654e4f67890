// What the socket's tests share: the delegate's callbacks as lines, the fixture that runs every case
// with the socket's I/O on a thread of its own and on the delegate queue's thread, and the client
// end's descriptor, to shrink its send buffer.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/net/TcpSocket.h"
#include "tests/peers/TcpPeer.h"
#include "tests/support/EventLines.h"

namespace kuile::test {

// Writes each callback as a line.
struct Events : kuile::test::EventLines {
  std::mutex m;
  std::vector<std::vector<uint8_t>> data;  // what each read brought, under m
  std::shared_ptr<platform::TcpSocketDelegate> delegate = std::make_shared<platform::TcpSocketDelegate>();

  Events() {
    delegate->didConnect = [this](const std::string& host, uint16_t) { add("connected " + host); };
    delegate->didRead = [this](std::vector<uint8_t> d, long tag) {
      {
        std::lock_guard lock(m);
        data.push_back(d);
      }
      add("read " + std::to_string(tag) + " " + std::to_string(d.size()));
    };
    delegate->didWrite = [this](long tag) { add("wrote " + std::to_string(tag)); };
    delegate->didDisconnect = [this](std::optional<platform::TcpSocketError> e) {
      add(e ? "error " + e->domain + " " + std::to_string(e->code) : std::string("disconnected"));
    };
  }
};

// A peer's end as the delegate hears it: clean, and reset.
inline const std::string kClosedByPeer = "error TcpSocketErrorDomain " + std::to_string(platform::kTcpClosedError);
inline const std::string kResetByPeer = "error PosixErrorDomain " + std::to_string(ECONNRESET);

// Every case runs with the socket's I/O on a thread of its own and on the delegate queue's thread.
class TcpSocketTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("socket delegate");
  Events events;
};

// The descriptor of this process's socket connected to `address`:`port` (the client's end, not the
// peer's), or -1: a test reaches the socket under test through the system, to shrink its buffer.
inline int clientDescriptorTo(const std::string& address, uint16_t port) {
  sockaddr_in want{};
  want.sin_family = AF_INET;
  want.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &want.sin_addr);
  const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in remote{}, local{};
    socklen_t remoteLength = sizeof remote, localLength = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
      continue;
    }
    if (same(remote, want) && !same(local, want)) return fd;
  }
  return -1;
}

// Shrinks the send buffer of this process's connection to `peer` (on 127.0.0.2), so that a long
// write is sent in part. Its descriptor, or -1.
inline int shrinkSendBufferTo(const TcpPeer& peer) {
  const int fd = clientDescriptorTo("127.0.0.2", peer.port());
  const int small = 4096;
  return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0 ? fd : -1;
}

}  // namespace kuile::test
