// The page in kuile shares through the sheet: the messenger app and the chat app (each played by
// the second app, in another process) take the news item with the page's title, text, link and the
// picture the web folder serves; with no chat app on the machine the chat targets raise the alert.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "bridges/chat/LmoApi.h"
#include "bridges/messenger/JyApi.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/Url.h"
#include "platform/urls/AppUrls.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeer.h"
#include "tests/support/OwnerOnly.h"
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

// The log line holding `needle`, "" when there is none.
std::string lineWith(const std::string& log, const std::string& needle) {
  const auto at = log.find(needle);
  if (at == std::string::npos) return "";
  const auto begin = log.rfind('\n', at);
  const auto end = log.find('\n', at);
  return log.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// What a program that ended printed, to the end of its output (a program still running: what came
// within 20 s).
std::string outputToItsEnd(ChildProcess& program) {
  program.waitForLine(std::string(1, '\0'), 20s);
  return program.output();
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

  std::unique_ptr<ChildProcess> startApp(const kuile::test::ProcessEnv& env = {}) {
    auto app =
        std::make_unique<ChildProcess>(std::vector<std::string>{KUILE_PROGRAM, "--engine", "headless", "--web", site,
                                                                "--config", std::string(KUILE_WWW) + "/config.xml",
                                                                "--home", home.home().string(), "--network", "on"},
                                       env);
    EXPECT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 20s)) << app->output();
    return app;
  }

  enum class Picture { Served, Missing, None };

  // The page shares item `n` ("Kuile news <n>", with the served picture, an address that serves
  // none, or no picture at all), and the person presses sheet target `target` (from 1).
  void shareTo(ChildProcess& app, const std::string& target, const std::string& n, Picture picture) {
    const std::string image = picture == Picture::Served    ? site + "/share.png"
                              : picture == Picture::Missing ? site + "/missing.png"
                                                            : "";
    ASSERT_TRUE(app.writeLine("call Share showShare [\"Kuile news " + n + "\",\"A message " + n +
                              "\",\"https://kuile.example/" + n + "\",\"" + image + "\"]"));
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
  // Messenger, then social space: each item reaches the messenger app with its own text, link and
  // picture (the second has none).
  shareTo(*app, "1", "1", Picture::Served);
  shareTo(*app, "2", "2", Picture::Missing);
  EXPECT_EQ(kuile::test::waitProcess(messenger), 0) << readAll(log) << app->output();
  const std::string seen = readAll(log);
  const std::string sent1 = lineWith(seen, "title=Kuile news 1 shareType=0 ");
  EXPECT_NE(sent1.find(" link=https://kuile.example/1 data=0 preview=" + std::to_string(kPicture.size()) +
                       " general previewSum=" + picture + " description=A message 1"),
            std::string::npos)
      << seen;
  const std::string sent2 = lineWith(seen, "title=Kuile news 2 shareType=1 ");
  EXPECT_NE(sent2.find(
                " link=https://kuile.example/2 data=0 preview=0 general previewSum=0:811c9dc5 description=A message 2"),
            std::string::npos)
      << seen;

  // No chat app here: timeline and conversation raise the chat alert.
  for (const char* target : {"3", "4"}) {
    shareTo(*app, target, target, Picture::Served);
    ASSERT_TRUE(app->waitForLine("[alert] 分享失败： 请确认是否安装路莫应用。", 20s)) << app->output();
  }
  ASSERT_TRUE(app->writeLine("quit"));
  app->wait(20s);
}

// The messenger app has logged `count` shares: the last of them handed over, its answer (when
// held) not given yet. Bounded.
bool messengerTook(const std::filesystem::path& log, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const std::string seen = readAll(log);
    std::size_t n = 0;
    for (auto at = seen.find("share mjyapi://"); at != std::string::npos; at = seen.find("share mjyapi://", at + 1)) {
      ++n;
    }
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);  // between looks at the file, not for order
  }
}

// Opens the messenger app with "ruz://release": it gives the answer it holds.
void releaseTheMessenger() {
  const auto release = platform::Url::parse("ruz://release");
  ASSERT_TRUE(release);
  ASSERT_TRUE(platform::AppUrls::openURL(*release, std::string("com.example.tester")));
}

// A console line that hands a share to another app waits for that app's answer, as for any answer
// still to come: a chat share's lines after a messenger share run only once the messenger answered
// (the page hears it first), and the chat share's alert (no chat app here) comes after its own line,
// with no later line needed to bring it out.
TEST_F(PageShareE2E, AShareLineWaitsForTheOtherAppsAnswerAndTheNextShareAlertComesAfterItsOwnLine) {
  const auto log = home.root() / "messenger.log";
  const pid_t messenger = home.startSecondApp({"messenger-serve", log.string(), "60000", "1", "hold:0"});
  ASSERT_GT(messenger, 0);
  ASSERT_TRUE(platform::MainQueue::runUntil([] { return jyapi::JyApi::isJySupportMorviShare(); }, 60s));

  auto app = startApp();
  // No pictures to fetch: the messenger share is handed over as it is pressed.
  shareTo(*app, "1", "1", Picture::None);
  ASSERT_TRUE(
      app->writeLine("call Share showShare [\"Kuile news 3\",\"A message 3\",\"https://kuile.example/3\",\"\"]"));
  ASSERT_TRUE(app->writeLine("share 3"));
  ASSERT_TRUE(messengerTook(log, 1)) << readAll(log) << app->output();
  releaseTheMessenger();
  // In this order: the answer reached the page before the chat share's lines ran.
  for (const char* line : {"://response_from_jy?error=0&", "[call] Share.showShare", "[share] pressed 3",
                           "[alert] 分享失败： 请确认是否安装路莫应用。"}) {
    ASSERT_TRUE(app->waitForLine(line, 20s)) << line << "\n" << app->output();
  }
  EXPECT_EQ(kuile::test::waitProcess(messenger), 0) << readAll(log) << app->output();
  EXPECT_NE(readAll(log).find("title=Kuile news 1 shareType=0 "), std::string::npos) << readAll(log);
  ASSERT_TRUE(app->writeLine("quit"));
  app->wait(20s);
}

// Sharing by hand, the whole script piped in at once: two messenger shares, then quit. Each share's
// line waits for the messenger's answer, so both outcomes and the refusal's alert come before the
// app ends, however long the messenger takes (it holds its second answer until the test releases it,
// after it has taken that share: the quit must wait for it).
TEST_F(PageShareE2E, PipedSharesPlayOutInOrderAndTheLastAnswerComesBeforeTheEnd) {
  const auto log = home.root() / "messenger.log";
  const pid_t messenger = home.startSecondApp({"messenger-serve", log.string(), "60000", "1", "share:0", "hold:5"});
  ASSERT_GT(messenger, 0);
  ASSERT_TRUE(platform::MainQueue::runUntil([] { return jyapi::JyApi::isJySupportMorviShare(); }, 60s));

  auto app = startApp();
  const std::string show = "call Share showShare [\"掌上奎勒\",\"掌上奎勒\",\"https://kuile.example/\",\"\"]";
  for (const std::string& line : {show, std::string("share 1"), show, std::string("share 1"), std::string("quit")}) {
    ASSERT_TRUE(app->writeLine(line));
  }
  ASSERT_TRUE(messengerTook(log, 2)) << readAll(log) << app->output();
  releaseTheMessenger();
  // The page hears each answer as the URL the messenger opens the app with.
  const std::string answer = "://response_from_jy?error=";
  for (const std::string& line :
       {std::string("[share] pressed 1"), answer + "0&", std::string("[call] Share.showShare"),
        std::string("[share] pressed 1"), answer + "5&", std::string("[alert] 分享失败： 请确认是否安装Jy应用。")}) {
    ASSERT_TRUE(app->waitForLine(line, 20s)) << line << "\n" << app->output();
  }
  EXPECT_EQ(app->wait(30s), 0) << app->output();
  EXPECT_EQ(kuile::test::waitProcess(messenger), 0) << readAll(log) << app->output();
}

// With the chat app installed, the timeline and the conversation shares both reach it, each with its
// own scene.
TEST_F(PageShareE2E, ChatTargetsReachTheChatAppEachWithItsScene) {
  const std::string appId(platform::BundleInfo::kChatAppId);  // the scheme the app answers on
  const auto log = home.root() / "chat.log";
  const pid_t chat = home.startSecondApp({"chat-serve", appId, "7", log.string(), "60000", "share:0", "share:0"});
  ASSERT_GT(chat, 0);
  lumo::LmoApi::registerApp(appId);
  ASSERT_TRUE(platform::MainQueue::runUntil([] { return lumo::LmoApi::isLmoAppInstalled(); }, 60s));
  lumo::LmoApi::resetForTesting();

  auto app = startApp();
  shareTo(*app, "3", "3", Picture::Served);
  shareTo(*app, "4", "4", Picture::Missing);
  EXPECT_EQ(kuile::test::waitProcess(chat), 0) << readAll(log) << app->output();
  const std::string seen = readAll(log);
  for (const std::string& line :
       {"record command=1010 title=Kuile news 3 scene=1 objectType=5 sdkver=1.4.3 returnFromApp=0 result=1 file=0 "
        "thumb=" +
            picture + " description=A message 3 mediaUrl=https://kuile.example/3",
        std::string("record command=1010 title=Kuile news 4 scene=0 objectType=5 sdkver=1.4.3 returnFromApp=0 result=1 "
                    "file=0 thumb=0:811c9dc5 description=A message 4 mediaUrl=https://kuile.example/4")}) {
    EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
  }
  ASSERT_TRUE(app->writeLine("quit"));
  app->wait(20s);
}

// The README's road right after starting afresh: the messenger is played in a data folder kuile has
// never run in, so neither its home nor the shared folder exists, nor the folder that holds them. It
// makes them, owner-only, as kuile does, and the share kuile then makes reaches it.
TEST_F(PageShareE2E, CrossProcessTheMessengerStartedWhereKuileNeverRanMakesItsFoldersAndTakesTheShare) {
  namespace fs = std::filesystem;
  const fs::path afresh = home.root() / "afresh";
  const fs::path shared = afresh / "shared", messengerHome = afresh / "messenger-home";
  const auto log = home.root() / "messenger.log";
  ChildProcess messenger({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KUILE_SECOND_APP, "messenger-serve", log.string(),
                          "60000", "1", "share:0"},
                         {{"KUILE_HOME", messengerHome.string()}, {"KUILE_SHARED", shared.string()}});
  ASSERT_TRUE(messenger.started());
  // Ready once its schemes are in the table; an early end is the fault.
  const fs::path schemes = shared / "AppUrls" / "Schemes";
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return fs::exists(schemes) || messenger.wait(0ms); }, 60s));
  ASSERT_FALSE(messenger.wait(0ms)) << outputToItsEnd(messenger);

  auto app = startApp({{"KUILE_SHARED", shared.string()}});
  shareTo(*app, "1", "1", Picture::None);
  EXPECT_EQ(messenger.wait(60s), 0) << readAll(log) << app->output();
  EXPECT_NE(readAll(log).find("title=Kuile news 1 shareType=0 "), std::string::npos) << readAll(log);
  ASSERT_TRUE(app->writeLine("quit"));
  app->wait(20s);

  for (const fs::path& made : {afresh, shared, messengerHome}) EXPECT_EQ(kuile::test::modeOf(made), 0700u) << made;
  EXPECT_EQ(kuile::test::notOwnerOnly(afresh), std::vector<std::string>{});
}

}  // namespace
