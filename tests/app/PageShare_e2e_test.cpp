// The page in kuile shares through the sheet: the messenger app (played by the second app, in
// another process) takes the news item for the messenger and the social-space targets; with no
// chat app on the machine the chat targets raise the alert.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridges/chat/LmoApi.h"
#include "bridges/messenger/JyApi.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeer.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
using kuile::test::HttpPeer;

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PageShareE2E, EachTargetReachesItsAppOrRaisesTheAlert) {
  kuile::test::TempHome home;
  HttpPeer peer;
  peer.serveFolder(KUILE_WWW);
  const std::string site = peer.url("");
  const auto log = home.root() / "messenger.log";
  const pid_t messenger =
      home.startSecondApp({"messenger-serve", log.string(), "60000", "1", "share:0", "share:0"});
  ASSERT_GT(messenger, 0);
  ASSERT_TRUE(platform::MainQueue::runUntil([] { return jyapi::JyApi::isJySupportMorviShare(); }, 60s));

  ChildProcess app({KUILE_PROGRAM, "--engine", "headless", "--web", site, "--config",
                    std::string(KUILE_WWW) + "/config.xml", "--home", home.home().string(), "--network", "on"});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine("[load] finished " + site + "/index.html", 20s)) << app.output();

  const std::string call = "call Share showShare [\"Kuile news\",\"A message\",\"https://kuile.example/n\",\"" +
                           site + "/missing.png\"]";
  // Messenger, then social space: both reach the messenger app.
  for (const char* target : {"1", "2"}) {
    ASSERT_TRUE(app.writeLine(call));
    ASSERT_TRUE(app.writeLine("share"));
    ASSERT_TRUE(app.waitForLine("[share] 4 ", 20s)) << app.output();
    ASSERT_TRUE(app.writeLine(std::string("share ") + target));
    ASSERT_TRUE(app.waitForLine(std::string("[share] pressed ") + target, 20s)) << app.output();
  }
  EXPECT_EQ(kuile::test::waitProcess(messenger), 0) << readAll(log) << app.output();
  const std::string seen = readAll(log);
  const auto first = seen.find("title=Kuile news");
  ASSERT_NE(first, std::string::npos) << seen;
  EXPECT_NE(seen.find("title=Kuile news", first + 1), std::string::npos) << seen;  // both targets
  EXPECT_NE(seen.find("link=https://kuile.example/n"), std::string::npos) << seen;

  // No chat app here: timeline and conversation raise the chat alert.
  for (const char* target : {"3", "4"}) {
    ASSERT_TRUE(app.writeLine(call));
    ASSERT_TRUE(app.writeLine("share"));
    ASSERT_TRUE(app.writeLine(std::string("share ") + target));
    ASSERT_TRUE(app.waitForLine(std::string("[share] pressed ") + target, 20s)) << app.output();
    ASSERT_TRUE(app.waitForLine("[alert] 分享失败： 请确认是否安装路莫应用。", 20s)) << app.output();
  }
  ASSERT_TRUE(app.writeLine("quit"));
  app.wait(20s);
}

}  // namespace

namespace {

// With the chat app installed, a conversation share reaches it with the page's title.
TEST(PageShareE2E, ChatTargetsReachTheChatApp) {
  kuile::test::TempHome home;
  HttpPeer peer;
  peer.serveFolder(KUILE_WWW);
  const std::string site = peer.url("");
  const std::string appId(platform::BundleInfo::kChatAppId);  // the scheme the app answers on
  const auto log = home.root() / "chat.log";
  const pid_t chat = home.startSecondApp({"chat-serve", appId, "7", log.string(), "60000", "share:0"});
  ASSERT_GT(chat, 0);
  lumo::LmoApi::registerApp(appId);
  ASSERT_TRUE(platform::MainQueue::runUntil([] { return lumo::LmoApi::isLmoAppInstalled(); }, 60s));
  lumo::LmoApi::resetForTesting();

  ChildProcess app({KUILE_PROGRAM, "--engine", "headless", "--web", site, "--config",
                    std::string(KUILE_WWW) + "/config.xml", "--home", home.home().string(), "--network", "on"});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine("[load] finished " + site + "/index.html", 20s)) << app.output();
  const std::string call = "call Share showShare [\"Kuile news\",\"A message\",\"https://kuile.example/n\"]";
  ASSERT_TRUE(app.writeLine(call));
  ASSERT_TRUE(app.writeLine("share"));
  ASSERT_TRUE(app.waitForLine("[share] 4 ", 20s)) << app.output();
  ASSERT_TRUE(app.writeLine("share 4"));
  ASSERT_TRUE(app.waitForLine("[share] pressed 4", 20s)) << app.output();
  EXPECT_EQ(kuile::test::waitProcess(chat), 0) << readAll(log) << app.output();
  const std::string seen = readAll(log);
  EXPECT_NE(seen.find("title=Kuile news scene=0"), std::string::npos) << seen;
  ASSERT_TRUE(app.writeLine("quit"));
  app.wait(20s);
}

}  // namespace
