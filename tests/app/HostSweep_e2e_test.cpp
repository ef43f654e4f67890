// The places on the network the app reaches, taken from what it does rather than from a list: the
// app's roads (tests/peers/AppRoads.h) run once under the system call recorder, with every setting
// of the table that names a host or an address pointed at a loopback peer or a port held closed.
// Every address it connected or sent to and every name it looked up must be one that its settings or
// its options name; anything else is a place the user never pointed it at.

#include <gtest/gtest.h>

#include "analytics/KwdConfig.h"
#include "tests/peers/AppRoads.h"
#include "tests/support/TempHome.h"

namespace {
using kuile::test::AppRoads;
using kuile::test::AppRunFolders;
using kuile::test::SocketAddress;

TEST(HostSweepE2E, EveryAddressAndNameTheRoadsReachIsOneTheSettingsName) {
  kuile::test::TempHome home;
  AppRoads roads({KUILE_PROGRAM, KUILE_WWW, KwdConfig::kDefaultRc4Key});
  const auto run = AppRunFolders::makeUnder(home.root(), "recorded");
  const auto recorded = roads.record(run);
  ASSERT_TRUE(recorded.calls) << recorded.problem << "\n" << recorded.output;
  ASSERT_EQ(recorded.status, 0) << recorded.output;
  // The sweep proves something only when every road was gone down.
  ASSERT_EQ(roads.roadsMissing(recorded.output), std::vector<std::string>{}) << recorded.output;

  const auto& hosts = roads.namedHosts();
  const auto& ports = roads.namedPorts();
  bool reachedTheLoginServer = false;
  for (const SocketAddress& address : recorded.calls->addresses) {
    if (address.family == SocketAddress::Family::Unix) {
      ADD_FAILURE() << "connected to the local socket " << address.text() << ", which no setting names";
      continue;
    }
    if (!hosts.count(address.host) || !ports.count(address.port)) {
      ADD_FAILURE() << "reached " << address.text() << ", which no setting or option names";
    }
    reachedTheLoginServer = reachedTheLoginServer || address.port == roads.loginServer().port();
  }
  // The recorder saw the connections at all.
  EXPECT_TRUE(reachedTheLoginServer) << "no connection to the login server was recorded";
  for (const std::string& name : recorded.lookedUp) {
    if (!hosts.count(name)) ADD_FAILURE() << "looked up the name " << name << ", which no setting or option names";
  }
  std::error_code ec;
  std::filesystem::remove_all(run.root, ec);
}

}  // namespace
