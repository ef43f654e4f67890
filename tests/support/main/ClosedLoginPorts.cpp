// Linked into every test program that reaches the login library's transport (tests/CMakeLists.txt).
// The library sends its process report to the login host's transfer port (8080 as shipped) and its
// HTTP exchanges to the HTTP port (80), and the tests' login host is this machine: a test that sets
// no port of its own would write into whatever another program serves there, and that program's
// answer would decide the test's road. Before any test the program binds a loopback port of its own,
// never listening, and makes it both built-in ports: what no test aimed is refused there, as on a
// machine with nothing on those ports.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "login/transport/SorvTransportSettings.h"
#include "tests/support/ClosedPort.h"

namespace {

struct ClosedLoginPorts {
  ClosedLoginPorts() {
    try {
      // Held for the life of the process, so no other socket can listen there.
      static const auto* held = new kuile::test::ClosedPort("127.0.0.1", 0);
      sorvel::SorvTransportSettings::setBuiltInPortsForTesting(held->port());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot hold a closed loopback port for the login library's built-in ports: %s\n", e.what());
      std::_Exit(2);
    }
  }
} gClosedLoginPorts;

}  // namespace
