// The kuile program itself, run against a web folder that a loopback peer serves.

#include <gtest/gtest.h>

#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeer.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
using kuile::test::HttpPeer;

TEST(ShellE2E, StartPageLoadsThenReloadOfflineShowsTheErrorPageAndExitEndsTheApp) {
  kuile::test::TempHome home;
  HttpPeer peer;
  peer.serveFolder(KUILE_WWW);
  const std::string site = peer.url("");
  // Headless on purpose, even where a display is present (the desktop has its own tests).
  ChildProcess app({KUILE_PROGRAM, "--engine", "headless", "--web", site, "--config",
                    std::string(KUILE_WWW) + "/config.xml", "--home", home.home().string(), "--network", "on"});
  ASSERT_TRUE(app.started());

  ASSERT_TRUE(app.waitForLine("[load] finished " + site + "/index.html", 20s)) << app.output();
  EXPECT_EQ(peer.requestCount("/index.html"), 1u);

  ASSERT_TRUE(app.writeLine("network off"));
  ASSERT_TRUE(app.waitForLine("[console] network off", 10s)) << app.output();
  ASSERT_TRUE(app.writeLine("call App loadUrl"));
  ASSERT_TRUE(app.waitForLine("[load] finished " + site + "/error.html", 20s)) << app.output();
  EXPECT_EQ(peer.requestCount("/index.html"), 1u);  // the reload did not ask for the start page
  EXPECT_EQ(peer.requestCount("/error.html"), 1u);

  // Lines given at once play out in their order: the reload runs before the network goes off again.
  for (const char* line : {"network on", "call App loadUrl", "network off"}) ASSERT_TRUE(app.writeLine(line));
  ASSERT_TRUE(app.waitForLine("[load] finished " + site + "/index.html", 20s)) << app.output();
  ASSERT_TRUE(app.waitForLine("[console] network off", 10s)) << app.output();
  EXPECT_EQ(peer.requestCount("/index.html"), 2u);

  ASSERT_TRUE(app.writeLine("call App exitApp"));
  ASSERT_TRUE(app.waitForLine("[call] App.exitApp", 10s)) << app.output();
  EXPECT_EQ(app.wait(20s), 0) << app.output();
}

}  // namespace
