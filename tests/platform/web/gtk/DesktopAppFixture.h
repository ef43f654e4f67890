#pragma once
// The kuile program on the desktop engine, in a display of the test's own, against the web folder
// a loopback peer serves. Tests drive it by its console and read the page back with `eval`; a test
// that needs more peers (a login server, say) starts them and passes their settings to startApp.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/Json.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeer.h"
#include "tests/support/TempHome.h"
#include "tests/support/XvfbDisplay.h"

namespace kuile::test {

class DesktopAppFixture : public ::testing::Test {
 protected:
  DesktopAppFixture() = default;
  // On a display of these options (a screen of another size, say).
  explicit DesktopAppFixture(XvfbDisplay::Options display) : xvfb(std::move(display)) {}

  void SetUp() override {
    KUILE_REQUIRE_XVFB(xvfb);
    peer.serveFolder(KUILE_WWW);
    site = peer.url("");
  }

  // Starts `kuile --engine desktop` on the fixture's display and home, with the served web folder;
  // with `joinStandardError`, what it writes on standard error comes in its output too.
  std::unique_ptr<ChildProcess> startApp(const std::vector<std::string>& extraArgs = {}, ProcessEnv env = {},
                                         bool joinStandardError = false) {
    std::vector<std::string> argv{KUILE_PROGRAM,
                                  "--engine",
                                  "desktop",
                                  "--web",
                                  site,
                                  "--config",
                                  std::string(KUILE_WWW) + "/config.xml",
                                  "--home",
                                  home.home().string(),
                                  "--network",
                                  "on"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    if (joinStandardError) argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
    env.emplace_back("DISPLAY", xvfb.display());
    for (auto& e : XvfbDisplay::sandboxEnv()) env.push_back(e);
    return std::make_unique<ChildProcess>(argv, env);
  }

  // Runs `script` in the page; its result as normalised JSON text, nullopt when none came.
  std::optional<std::string> eval(ChildProcess& app, const std::string& script,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (!app.writeLine("eval " + script)) return std::nullopt;
    const auto line = app.waitForLine("[eval] ", timeout);
    if (!line) return std::nullopt;
    const std::string text = line->substr(line->find("[eval] ") + 7);
    const auto json = platform::Json::tryParse(text);
    return json ? std::optional<std::string>(json->dump()) : std::nullopt;
  }

  // Asks the page until `script` gives `expected` (JSON text), within `timeout`.
  bool waitForPage(ChildProcess& app, const std::string& script, const platform::Json& expected,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval(app, script) == expected.dump()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // between polls, not for order
    }
    return false;
  }

  // With the network off, the page's Reload (App.loadUrl) brings up the error page.
  void reloadOffline(ChildProcess& app) {
    ASSERT_TRUE(app.writeLine("network off"));
    ASSERT_TRUE(app.waitForLine("[console] network off", std::chrono::seconds(20))) << app.output();
    eval(app, "document.getElementById('reload').click()");
    ASSERT_TRUE(app.waitForLine("[load] finished " + site + "/error.html", std::chrono::seconds(60))) << app.output();
    ASSERT_TRUE(waitForPage(app, "location.pathname", platform::Json("/error.html"))) << app.output();
  }

  TempHome home;
  XvfbDisplay xvfb;
  HttpPeer peer;
  std::string site;
};

}  // namespace kuile::test
