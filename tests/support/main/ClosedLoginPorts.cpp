// Linked into every test program that reaches the login library's transport (tests/CMakeLists.txt).
// The library sends its process report to the login host's transfer port (8080 as shipped) and its
// HTTP exchanges to the HTTP port (80), and the tests' login host is this machine: a test that sets
// no port of its own would write into whatever another program serves there, and that program's
// answer would decide the test's road. Before any test the program binds a loopback port of its own,
// never listening, and makes it both built-in ports: what no test aimed is refused there, as on a
// machine with nothing on those ports.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "login/transport/SorvTransportSettings.h"

namespace {

struct ClosedLoginPorts {
  ClosedLoginPorts() {
    // Open for the life of the process (no SO_REUSEADDR), so no other socket can listen there.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::fprintf(stderr, "cannot hold a closed loopback port for the login library's built-in ports\n");
      std::_Exit(2);
    }
    sorvel::SorvTransportSettings::setBuiltInPortsForTesting(ntohs(address.sin_port));
  }
} gClosedLoginPorts;

}  // namespace
