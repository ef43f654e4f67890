// The page in kuile shares through the sheet: the messenger app and the chat app (each played by
// the second app, in another process) take the news item with the page's title, text, link and the
// picture the web folder serves; with no chat app on the machine the chat targets raise the alert.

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
#include "tests/support/second_app/Commands.h"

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

// A 2x2 PNG, written out by hand so no picture code of the app made it.
const std::vector<uint8_t> kPicture = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x12, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x38, 0xa1, 0xa1, 0xa1, 0x71, 0x42, 0x83, 0x01, 0x42, 0x01, 0x00, 0x1f, 0xee,
    0x04, 0x61, 0x1d, 0xbd, 0x4a, 0x24, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

class PageShareE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.serveFolder(KUILE_WWW);
    peer.serve("/share.png", kuile::test::HttpReply::ok(std::string(kPicture.begin(), kPicture.end()), "image/png"));
    site = peer.url("");
  }

  std::unique_ptr<ChildProcess> startApp() {
    auto app = std::make_unique<ChildProcess>(std::vector<std::string>{
        KUILE_PROGRAM, "--engine", "headless", "--web", site, "--config", std::string(KUILE_WWW) + "/config.xml",
        "--home", home.home().string(), "--network", "on"});
    EXPECT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 20s)) << app->output();
    return app;
  }

  // The page shares itself with its picture, and the person presses sheet target `target` (from 1).
  void shareTo(ChildProcess& app, const std::string& target) {
    ASSERT_TRUE(app.writeLine("call Share showShare [\"Kuile news\",\"A message\",\"https://kuile.example/n\",\"" + site +
                              "/share.png\"]"));
    ASSERT_TRUE(app.writeLine("share"));
    ASSERT_TRUE(app.writeLine("share " + target));
    ASSERT_TRUE(app.waitForLine("[share] pressed " + target, 20s)) << app.output();
  }

  kuile::test::TempHome home;
  HttpPeer peer;
  std::string site;
  const std::string picture = kuile::second_app::fingerprint(kPicture);
};

TEST_F(PageShareE2E, MessengerTargetsReachTheMessengerAndChatTargetsRaiseTheAlertWithoutTheChatApp) {
  const auto log = home.root() / "messenger.log";
  const pid_t messenger = home.startSecondApp({"messenger-serve", log.string(), "60000", "1", "share:0", "share:0"});
  ASSERT_GT(messenger, 0);
  ASSERT_TRUE(platform::MainQueue::runUntil([] { return jyapi::JyApi::isJySupportMorviShare(); }, 60s));

  auto app = startApp();
  ASSERT_TRUE(app->writeLine("call Share showShare []"));
  ASSERT_TRUE(app->writeLine("share"));
  for (const char* line : {"[share] 1 Jy (logo_jy.png)", "[share] 2 Morvi空间 (logo_morvi.png)",
                           "[share] 3 路莫朋友圈 (logo_lumomoments.png)", "[share] 4 路莫好友 (logo_lumo.png)"}) {
    EXPECT_TRUE(app->waitForLine(line, 20s)) << app->output();
  }
  // Messenger, then social space: both reach the messenger app.
  shareTo(*app, "1");
  shareTo(*app, "2");
  EXPECT_EQ(kuile::test::waitProcess(messenger), 0) << readAll(log) << app->output();
  const std::string seen = readAll(log);
  const std::string item = "title=Kuile news shareType=";
  const std::string carried = " link=https://kuile.example/n data=0 preview=" + std::to_string(kPicture.size()) +
                              " general previewSum=" + picture + " description=A message";
  const auto first = seen.find(item);
  ASSERT_NE(first, std::string::npos) << seen;
  const auto second = seen.find(item, first + 1);
  ASSERT_NE(second, std::string::npos) << seen;
  EXPECT_NE(seen.find(carried, first), std::string::npos) << seen;
  EXPECT_NE(seen.find(carried, second), std::string::npos) << seen;

  // No chat app here: timeline and conversation raise the chat alert.
  for (const char* target : {"3", "4"}) {
    shareTo(*app, target);
    ASSERT_TRUE(app->waitForLine("[alert] 分享失败： 请确认是否安装路莫应用。", 20s)) << app->output();
  }
  ASSERT_TRUE(app->writeLine("quit"));
  app->wait(20s);
}

// With the chat app installed, the timeline and the conversation shares both reach it, each with its
// own scene, even when the second is pressed before the chat app took the first.
TEST_F(PageShareE2E, ChatTargetsReachTheChatAppEachWithItsScene) {
  const std::string appId(platform::BundleInfo::kChatAppId);  // the scheme the app answers on
  const auto log = home.root() / "chat.log";
  const pid_t chat = home.startSecondApp({"chat-serve", appId, "7", log.string(), "60000", "share:0", "share:0"});
  ASSERT_GT(chat, 0);
  lumo::LmoApi::registerApp(appId);
  ASSERT_TRUE(platform::MainQueue::runUntil([] { return lumo::LmoApi::isLmoAppInstalled(); }, 60s));
  lumo::LmoApi::resetForTesting();

  auto app = startApp();
  shareTo(*app, "3");
  shareTo(*app, "4");
  EXPECT_EQ(kuile::test::waitProcess(chat), 0) << readAll(log) << app->output();
  const std::string seen = readAll(log);
  const std::string carried = " thumb=" + picture + " description=A message mediaUrl=https://kuile.example/n";
  const auto timeline = seen.find("record command=1010 title=Kuile news scene=1 ");
  ASSERT_NE(timeline, std::string::npos) << seen;
  const auto conversation = seen.find("record command=1010 title=Kuile news scene=0 ", timeline);
  ASSERT_NE(conversation, std::string::npos) << seen;
  EXPECT_NE(seen.find(carried, timeline), std::string::npos) << seen;
  EXPECT_NE(seen.find(carried, conversation), std::string::npos) << seen;
  ASSERT_TRUE(app->writeLine("quit"));
  app->wait(20s);
}

}  // namespace
