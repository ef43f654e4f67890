#include "login/transport/SorvTransportSettings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sorvel {
namespace {

// Connects to 127.0.0.1:`port`; the errno of a refusal, 0 when something listened there.
int connectError(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int error = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// A test program that reaches the transport gives the library a port it holds closed in place of the
// shipped HTTP and transfer ports: a test that sets neither reaches no other program's server.
TEST(SorvTransportSettingsTest, InATestProgramTheBuiltInPortsAreOneTheProgramHoldsClosed) {
  const auto& builtIn = SorvTransportSettings::builtIn();
  EXPECT_NE(builtIn.transferPort, SorvTransportSettings::kShippedTransferPort);
  EXPECT_NE(builtIn.httpPort, 80);
  EXPECT_EQ(builtIn.httpPort, builtIn.transferPort);
  ASSERT_TRUE(SorvTransportSettings::setCurrent(std::nullopt));
  EXPECT_EQ(SorvTransportSettings::current().transferPort, builtIn.transferPort);
  EXPECT_EQ(SorvTransportSettings::currentHttpPort(), builtIn.httpPort);

  EXPECT_EQ(connectError(builtIn.transferPort), ECONNREFUSED);
  // Held: no socket of this process or another can take it to listen.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(builtIn.transferPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(fd);
}

}  // namespace
}  // namespace sorvel
