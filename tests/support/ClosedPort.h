#pragma once
// A port held closed: a socket bound to a loopback `address` (127.0.0.x or ::1) and `port` (0: a free
// one) that never listens. A connection there is refused, and no other program can listen there while it is held.
// Header-only: the second app, which the support library waits for, holds one too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kuile::test {

// A loopback address with a port, as a socket binds it: 127.0.0.0/8, or ::1. Anything else is
// refused (std::runtime_error): tests never bind elsewhere.
class LoopbackAddress {
 public:
  LoopbackAddress(const std::string& address, uint16_t port) {
    if (::inet_pton(AF_INET, address.c_str(), &v4_.sin_addr) == 1 && (ntohl(v4_.sin_addr.s_addr) >> 24) == 127) {
      v4_.sin_family = AF_INET;
      v4_.sin_port = htons(port);
      return;
    }
    if (::inet_pton(AF_INET6, address.c_str(), &v6_.sin6_addr) == 1 && IN6_IS_ADDR_LOOPBACK(&v6_.sin6_addr)) {
      v4_.sin_family = 0;
      v6_.sin6_family = AF_INET6;
      v6_.sin6_port = htons(port);
      return;
    }
    throw std::runtime_error("not a loopback address: " + address);
  }
  int family() const { return v4_.sin_family == AF_INET ? AF_INET : AF_INET6; }
  sockaddr* get() {
    return family() == AF_INET ? reinterpret_cast<sockaddr*>(&v4_) : reinterpret_cast<sockaddr*>(&v6_);
  }
  socklen_t length() const { return family() == AF_INET ? sizeof v4_ : sizeof v6_; }
  uint16_t port() const { return ntohs(family() == AF_INET ? v4_.sin_port : v6_.sin6_port); }
  // As an address's authority writes it: an IPv6 address in brackets.
  static std::string inUrl(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
  }

 private:
  sockaddr_in v4_{};
  sockaddr_in6 v6_{};
};

class ClosedPort {
 public:
  // std::runtime_error when the address is not loopback or the port is taken.
  ClosedPort(const std::string& address, uint16_t port) {
    LoopbackAddress addr(address, port);
    // No SO_REUSEADDR: with it, another socket could bind the same port beside this one and listen.
    fd_ = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = addr.length();
    if (fd_ < 0 || ::bind(fd_, addr.get(), addr.length()) != 0 || ::getsockname(fd_, addr.get(), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error(address + ":" + std::to_string(port) + " cannot be held closed: another socket has it");
    }
    port_ = addr.port();
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kuile::test
