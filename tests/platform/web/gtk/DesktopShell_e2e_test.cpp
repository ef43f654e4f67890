// The kuile program on the desktop engine: its pages in WebKitGTK in a window under Xvfb, the
// page's own buttons and calls reaching native and back.

#include <gtest/gtest.h>

#include "tests/platform/web/gtk/DesktopAppFixture.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::DesktopAppFixture;
using platform::Json;

const std::string kStatus = "document.getElementById('status').textContent";

class DesktopShellE2E : public DesktopAppFixture {};

TEST_F(DesktopShellE2E, StartPageRunsInTheEngineAndItsCallsAreAnswered) {
  auto app = startApp();
  ASSERT_TRUE(app->started());
  ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();
  // The page really runs: its script set up the bridge.
  EXPECT_EQ(eval(*app, "typeof kuile.exec"), Json("function").dump()) << app->output();
  EXPECT_EQ(eval(*app, "document.title"), Json("掌上奎勒").dump());

  // A service without a plugin: the answer reaches the page's failure callback.
  ASSERT_TRUE(app->writeLine("call Nope nosuch []"));
  EXPECT_TRUE(app->waitForLine(R"(ERROR "unknown service")", 30s)) << app->output();
  // A call through the console is made by the page too, and its callback hears the plugin.
  ASSERT_TRUE(app->writeLine("call App nosuch [1]"));
  EXPECT_TRUE(app->waitForLine(R"(ERROR "unknown action")", 30s)) << app->output();

  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
}

TEST_F(DesktopShellE2E, AnOpenedUrlReachesHandleOpenURLAsTheExactText) {
  auto app = startApp();
  ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();
  const std::string url = R"(kuile://open?a="b"&c=</script>&d='e'&f=%22)";
  ASSERT_TRUE(app->writeLine("open " + url));
  // The status line shows it cut short; the whole text, exactly as opened, is its title.
  EXPECT_TRUE(waitForPage(*app, "document.getElementById('status').title", Json(url))) << app->output();
  EXPECT_EQ(eval(*app, kStatus), Json("已通过链接打开：" + url.substr(0, 40) + "…").dump()) << app->output();
  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
}

TEST_F(DesktopShellE2E, ReloadOfflineShowsTheErrorPageAndExitEndsTheApp) {
  auto app = startApp();
  ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();

  // The page's Reload button calls App.loadUrl; offline it brings up the error page.
  reloadOffline(*app);
  if (HasFatalFailure()) return;
  EXPECT_EQ(peer.requestCount("/index.html"), 1u);

  ASSERT_TRUE(app->writeLine("network on"));
  ASSERT_TRUE(app->writeLine("call App loadUrl"));
  ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();

  // The page's Exit button: App.exitApp ends the process after its animation.
  eval(*app, "document.getElementById('exit').click()");
  EXPECT_EQ(app->wait(60s), 0) << app->output();
}

TEST_F(DesktopShellE2E, PicksTheDesktopWithADisplayAndHeadlessWithout) {
  const std::vector<std::string> argv{
      KUILE_PROGRAM,        "--web",     site, "--config", std::string(KUILE_WWW) + "/config.xml", "--home",
      home.home().string(), "--network", "on"};
  auto env = kuile::test::XvfbDisplay::sandboxEnv();
  env.emplace_back("DISPLAY", xvfb.display());
  {
    kuile::test::ChildProcess app(argv, env);
    ASSERT_TRUE(app.waitForLine("[engine] desktop", 30s)) << app.output();
    ASSERT_TRUE(app.waitForLine("[load] finished " + site + "/index.html", 60s)) << app.output();
    ASSERT_TRUE(app.writeLine("quit"));
    EXPECT_EQ(app.wait(30s), 0) << app.output();
  }
  const kuile::test::ProcessEnv noDisplay{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  {
    kuile::test::ChildProcess app(argv, noDisplay);
    ASSERT_TRUE(app.waitForLine("[engine] headless", 30s)) << app.output();
    ASSERT_TRUE(app.waitForLine("[load] finished " + site + "/index.html", 60s)) << app.output();
    app.closeInput();  // headless, the end of input ends the app
    EXPECT_EQ(app.wait(30s), 0) << app.output();
  }
  {
    auto args = argv;
    args.insert(args.end(), {"--engine", "desktop"});
    kuile::test::ChildProcess app(args, noDisplay);
    EXPECT_EQ(app.wait(30s), 2) << "the desktop asked for without a display is a usage error";
  }
}

}  // namespace
