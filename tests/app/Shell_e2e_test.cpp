// The kuile program itself, run against a web folder that a loopback peer serves.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeer.h"
#include "tests/support/FileStamps.h"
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

// Headless, the program loads no GTK or WebKit library: they are the desktop program's alone, and
// mapping them was half of a headless start. (Read from the running process, so a library loaded
// at run time counts too.)
TEST(ShellE2E, HeadlessMapsNoDesktopLibrary) {
  kuile::test::TempHome home;
  ChildProcess app(
      {KUILE_PROGRAM, "--engine", "headless", "--web", KUILE_WWW, "--home", home.home().string(), "--network", "on"},
      {{"DISPLAY", ":0"}});  // a display named changes nothing when headless is asked for
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine("[load] finished", 20s)) << app.output();
  std::ifstream maps("/proc/" + std::to_string(app.pid()) + "/maps");
  ASSERT_TRUE(maps);
  std::string line;
  size_t libraries = 0;
  while (std::getline(maps, line)) {
    if (line.find(".so") == std::string::npos) continue;
    ++libraries;
    for (const char* desktop : {"libgtk-", "libgdk-", "libwebkit2gtk", "libjavascriptcoregtk"}) {
      EXPECT_EQ(line.find(desktop), std::string::npos) << line;
    }
  }
  EXPECT_GT(libraries, 0u);
  app.closeInput();
  EXPECT_EQ(app.wait(20s), 0) << app.output();
}

// A start writes only what changed: the scheme table, the bridges' registration pasteboards and
// anything else a first start left are not written again, with the same bytes, by a later one.
TEST(ShellE2E, ALaterStartWritesNoFileWhoseBytesDidNotChange) {
  kuile::test::TempHome home;
  auto start = [&] {
    ChildProcess app(
        {KUILE_PROGRAM, "--engine", "headless", "--web", KUILE_WWW, "--home", home.home().string(), "--network", "on"});
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForLine("[load] finished", 20s)) << app.output();
    app.closeInput();
    EXPECT_EQ(app.wait(20s), 0) << app.output();
  };
  auto snapshot = [&] {
    auto files = kuile::test::snapshotFiles(home.home());
    for (auto& [path, file] : kuile::test::snapshotFiles(home.shared())) files["shared/" + path] = file;
    return files;
  };
  start();
  const auto first = snapshot();
  for (const char* file : {"shared/AppUrls/Schemes", "shared/Pasteboards/n-lumo_register.pb"}) {
    EXPECT_TRUE(first.contains(file)) << file;
  }
  start();
  size_t same = 0;
  for (const auto& [path, file] : snapshot()) {
    const auto before = first.find(path);
    if (before == first.end() || before->second.bytes != file.bytes) continue;
    ++same;
    EXPECT_EQ(file.stamp, before->second.stamp) << path << " was written again with the bytes it held";
  }
  EXPECT_GE(same, 3u);
}

}  // namespace

#include <algorithm>

#include "tests/peers/PushServerPeer.h"

namespace {

void registersATokenAt(kuile::test::PushServerPeer& push, const std::string& host);

// The system hands kuile a device token: the app's token road reaches the push client, which
// registers it at the (fake) push service; an IPv6 push host is written in brackets.
TEST(ShellE2E, ADeviceTokenIsRegisteredAtThePushService) {
  for (const std::string& address : {std::string("127.0.0.1"), std::string("::1")}) {
    SCOPED_TRACE(address);
    std::optional<kuile::test::PushServerPeer> push;
    try {
      push.emplace(address);
    } catch (const std::runtime_error& e) {
      std::cout << "no push service on " << address << " here: " << e.what() << "\n";
      continue;
    }
    registersATokenAt(*push, address.find(':') == std::string::npos ? address : "[" + address + "]");
  }
}

void registersATokenAt(kuile::test::PushServerPeer& push, const std::string& host) {
  kuile::test::TempHome home;
  HttpPeer peer;
  peer.serveFolder(KUILE_WWW);
  const std::string site = peer.url("");
  ChildProcess app({KUILE_PROGRAM, "--web", site, "--config", std::string(KUILE_WWW) + "/config.xml", "--home",
                    home.home().string(), "--network", "on"},
                   {{"KUILE_PUSH_HOST", host},
                    {"KUILE_PUSH_PORT", std::to_string(push.port())},
                    {"KUILE_PUSH_ACCESS_ID", "2290000001"},
                    {"KUILE_PUSH_APP_KEY", "key-one"}});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine("[load] finished " + site + "/index.html", 20s)) << app.output();

  ASSERT_TRUE(app.writeLine("token 0a1b2c3d"));
  // The delegate registers twice, the second time with the channel and game server set.
  ASSERT_TRUE(push.waitForFrames(2)) << app.output();
  std::vector<std::string> reserved;
  for (const auto& frame : push.frames()) {
    EXPECT_EQ(frame.command, 4);
    ASSERT_TRUE(frame.fields);
    const auto* token = kuile::test::KzoNode::find(*frame.fields, 9);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->text, "0a1b2c3d");
    const auto* r = kuile::test::KzoNode::find(*frame.fields, 15);
    reserved.push_back(r ? r->text : "");
  }
  std::sort(reserved.begin(), reserved.end());
  EXPECT_EQ(reserved, (std::vector<std::string>{R"({"ch":"appstore","gs":"掌上奎勒"})", "{}"}));

  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(20s), 0) << app.output();
}

}  // namespace

#include "platform/device/BundleInfo.h"
#include "platform/web/BridgeScript.h"

namespace {

// In a user namespace whose limit of inotify instances is 0 the app cannot watch its URL inbox: it
// says so on standard error at the start, and another app's URL still reaches the page.
TEST(ShellE2E, CrossProcessWithoutInotifyTheAppSaysSoAndStillHearsAnotherAppsUrl) {
  const auto unshare = kuile::test::findProgram("unshare");
  const std::string noInotify = "echo 0 > /proc/sys/user/max_inotify_instances";
  if (!unshare || kuile::test::runProcess({*unshare, "-rU", "/bin/sh", "-c", noInotify}) != 0) {
    GTEST_SKIP() << "no user namespace with a limit of inotify instances of its own here";
  }
  kuile::test::TempHome home;
  ChildProcess app({*unshare, "-rU", "/bin/sh", "-c", noInotify + " && exec \"$0\" \"$@\" 2>&1", KUILE_PROGRAM,
                    "--engine", "headless", "--web", KUILE_WWW, "--home", home.home().string(), "--network", "off"});
  ASSERT_TRUE(app.started());
  const auto inbox = home.shared() / "AppUrls" / "Inbox" / *platform::BundleInfo::defaults().identifier;
  ASSERT_TRUE(app.waitForLine("app URLs: cannot watch the inbox " + inbox.string() +
                                  " (inotify: Too many open files); looking into it every 1000 ms instead",
                              60s))
      << app.output();
  ASSERT_TRUE(app.waitForLine("[load] finished", 20s)) << app.output();

  const std::string url = std::string(platform::BundleInfo::kChatAppId) + "://from-another-app";
  ASSERT_EQ(home.runSecondApp({"url-open", "com.example.peer", url}), 0);
  EXPECT_TRUE(app.waitForLine("[script] " + platform::handleOpenURLScript(url), 20s)) << app.output();
  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(20s), 0) << app.output();
}

// The processor time (user and system, in clock ticks) of the thread named `name` in process `pid`.
std::optional<long long> threadTicks(pid_t pid, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm, stat;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name || !std::getline(std::ifstream(task.path() / "stat"), stat)) continue;
    // After the name in parentheses: state, then fields 4 to 13, then utime and stime.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 13; ++i) fields >> field;
    if (fields >> utime >> stime) return utime + stime;
  }
  return std::nullopt;
}

// The user's limit of inotify watches reached while the app runs (in a user namespace of its own,
// whose limit the test lowers): the inbox removed is made again but cannot be watched again, so the
// app says so, looks into it every second, hears another app's URL, and sleeps between its looks;
// once the limit allows it, the inbox is watched again.
TEST(ShellE2E, CrossProcessAtTheWatchLimitTheAppLooksIntoItsInboxAndIdlesBetweenLooks) {
  const auto unshare = kuile::test::findProgram("unshare");
  const auto nsenter = kuile::test::findProgram("nsenter");
  if (!unshare || !nsenter || kuile::test::runProcess({*unshare, "-rU", "/bin/true"}) != 0) {
    GTEST_SKIP() << "no user namespace of our own here";
  }
  kuile::test::TempHome home;
  ChildProcess app({*unshare, "-rU", "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KUILE_PROGRAM, "--engine", "headless",
                    "--web", KUILE_WWW, "--home", home.home().string(), "--network", "off"});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine("[load] finished", 60s)) << app.output();
  auto limitWatches = [&](int most) {
    return kuile::test::runProcess({*nsenter, "-U", "-t", std::to_string(app.pid()), "--preserve-credentials",
                                    "/bin/sh", "-c",
                                    "echo " + std::to_string(most) + " > /proc/sys/user/max_inotify_watches"}) == 0;
  };
  if (!limitWatches(1)) {
    ASSERT_TRUE(app.writeLine("quit"));
    EXPECT_EQ(app.wait(20s), 0) << app.output();
    GTEST_SKIP() << "cannot set the limit of inotify watches of the app's user namespace here";
  }
  const auto inbox = home.shared() / "AppUrls" / "Inbox" / *platform::BundleInfo::defaults().identifier;
  std::filesystem::remove_all(inbox);
  ASSERT_TRUE(app.waitForLine("app URLs: the inbox " + inbox.string() +
                                  " cannot be watched again (inotify: No space left on device); looking into it "
                                  "every 1000 ms until it can be",
                              60s))
      << app.output();

  const std::string scheme(platform::BundleInfo::kChatAppId);
  ASSERT_EQ(home.runSecondApp({"url-open", "com.example.peer", scheme + "://looked"}), 0);
  EXPECT_TRUE(app.waitForLine("[script] " + platform::handleOpenURLScript(scheme + "://looked"), 20s)) << app.output();
  // A receiver that spins takes all of a processor; one that idles, next to nothing: half a window
  // tells them apart on any load.
  const auto before = threadTicks(app.pid(), "app-urls");
  ASSERT_TRUE(before) << "no thread app-urls";
  const long long window = 3;
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const auto after = threadTicks(app.pid(), "app-urls");
  ASSERT_TRUE(after);
  EXPECT_LT(*after - *before, window * ::sysconf(_SC_CLK_TCK) / 2) << "the receiver did not sleep between looks";

  ASSERT_TRUE(limitWatches(8192));
  ASSERT_TRUE(app.waitForLine("app URLs: the inbox " + inbox.string() + " is watched again", 20s)) << app.output();
  ASSERT_EQ(home.runSecondApp({"url-open", "com.example.peer", scheme + "://heard"}), 0);
  EXPECT_TRUE(app.waitForLine("[script] " + platform::handleOpenURLScript(scheme + "://heard"), 20s)) << app.output();
  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(20s), 0) << app.output();
}

// The inbox removed while the app runs (a person clearing the shared folder by hand): the app says
// so, makes it again and watches it, and another app's URL still reaches the page.
TEST(ShellE2E, CrossProcessAfterItsInboxWasRemovedTheAppStillHearsAnotherAppsUrl) {
  kuile::test::TempHome home;
  ChildProcess app({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KUILE_PROGRAM, "--engine", "headless", "--web",
                    KUILE_WWW, "--home", home.home().string(), "--network", "off"});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine("[load] finished", 60s)) << app.output();
  const auto inbox = home.shared() / "AppUrls" / "Inbox" / *platform::BundleInfo::defaults().identifier;
  ASSERT_TRUE(std::filesystem::is_directory(inbox));
  std::filesystem::remove_all(inbox);
  ASSERT_TRUE(
      app.waitForLine("app URLs: the inbox " + inbox.string() + " went away; made it again and watching it", 60s))
      << app.output();

  const std::string url = std::string(platform::BundleInfo::kChatAppId) + "://after-the-inbox-went";
  ASSERT_EQ(home.runSecondApp({"url-open", "com.example.peer", url}), 0);
  EXPECT_TRUE(app.waitForLine("[script] " + platform::handleOpenURLScript(url), 20s)) << app.output();
  ASSERT_TRUE(app.writeLine("quit"));
  EXPECT_EQ(app.wait(20s), 0) << app.output();
}

}  // namespace
