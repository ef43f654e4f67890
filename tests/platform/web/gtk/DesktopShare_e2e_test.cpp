// The share sheet on the desktop engine: the page's own Share button opens the sheet as a dialog of
// the window under Xvfb; pressing a target's button hands the page to the messenger app (the second
// app, in another process), and a chat target without the chat app shows the alert as a dialog.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/dispatch/Dispatch.h"
#include "platform/net/Url.h"
#include "platform/urls/AppUrls.h"
#include "tests/platform/web/gtk/DesktopAppFixture.h"

// Last: Xlib defines macros (None, Success, Status) that the headers above use as names.
#include "tests/platform/web/gtk/CloseWindows.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
using kuile::test::DesktopAppFixture;

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DesktopShareE2E : public DesktopAppFixture {
 protected:
  // Presses the page's Share button and waits until the sheet's dialog lists its four targets.
  void openSheet(ChildProcess& app) {
    ASSERT_TRUE(eval(app, "document.getElementById('share').click()")) << app.output();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(app.writeLine("share"));
      const auto line = app.waitForLine("[share] ", 20s);
      ASSERT_TRUE(line) << app.output();
      shown = line->find("[share] no sheet shown") == std::string::npos;
      if (shown) {
        EXPECT_NE(line->find("[share] on screen: 分享"), std::string::npos) << *line;  // the dialog's title
      }
    }
    ASSERT_TRUE(shown) << app.output();
    for (const char* line : {"[share] 1 Jy (logo_jy.png)", "[share] 2 Morvi空间 (logo_morvi.png)",
                             "[share] 3 路莫朋友圈 (logo_lumomoments.png)", "[share] 4 路莫好友 (logo_lumo.png)"}) {
      EXPECT_TRUE(app.waitForLine(line, 20s)) << app.output();
    }
  }
};

TEST_F(DesktopShareE2E, TheSheetsButtonsShareThePageOrRaiseTheAlert) {
  const auto log = home.root() / "messenger.log";
  const pid_t messenger = home.startSecondApp({"messenger-serve", log.string(), "60000", "1", "share:0"});
  ASSERT_GT(messenger, 0);
  const auto scheme = platform::Url::parse("mjyopensdkapiV2://");
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return platform::AppUrls::canOpenURL(*scheme); }, 60s));

  auto app = startApp();
  ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();

  openSheet(*app);
  ASSERT_TRUE(app->writeLine("share 1"));
  ASSERT_TRUE(app->waitForLine("[share] pressed 1", 20s)) << app->output();
  EXPECT_EQ(kuile::test::waitProcess(messenger), 0) << readAll(log) << app->output();
  const std::string seen = readAll(log);
  EXPECT_NE(seen.find("title=掌上奎勒 shareType="), std::string::npos) << seen;
  EXPECT_NE(seen.find(" link=" + site + "/index.html "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" description=掌上奎勒"), std::string::npos) << seen;

  // The dialog went with the press. A new sheet, cancelled by its button, goes too.
  ASSERT_TRUE(app->writeLine("share"));
  ASSERT_TRUE(app->waitForLine("[share] no sheet shown", 20s)) << app->output();
  openSheet(*app);
  ASSERT_TRUE(app->writeLine("share cancel"));
  ASSERT_TRUE(app->writeLine("share"));
  ASSERT_TRUE(app->waitForLine("[share] no sheet shown", 20s)) << app->output();

  // A chat target with no chat app here raises the alert.
  openSheet(*app);
  ASSERT_TRUE(app->writeLine("share 3"));
  EXPECT_TRUE(app->waitForLine("[alert] 分享失败： 请确认是否安装路莫应用。", 20s)) << app->output();

  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
}

// The messenger's answer reaches the page as the URL it opens the app with: the status line shows the
// share's outcome, not that URL; a refusal also raises the messenger's alert. Any other URL is named
// cut short, and never runs past the window's edge.
TEST_F(DesktopShareE2E, TheStatusLineShowsTheSharesOutcomeAndOtherUrlsWithinTheWindow) {
  const auto log = home.root() / "messenger.log";
  const pid_t messenger = home.startSecondApp({"messenger-serve", log.string(), "60000", "1", "share:0", "share:5"});
  ASSERT_GT(messenger, 0);
  const auto scheme = platform::Url::parse("mjyopensdkapiV2://");
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return platform::AppUrls::canOpenURL(*scheme); }, 60s));

  auto app = startApp();
  ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();
  const std::string status = "document.getElementById('status').textContent";

  openSheet(*app);
  ASSERT_TRUE(app->writeLine("share 1"));
  ASSERT_TRUE(app->waitForLine("[share] pressed 1", 20s)) << app->output();
  EXPECT_TRUE(waitForPage(*app, status, platform::Json("分享成功。")))
      << eval(*app, status).value_or("") << app->output();

  openSheet(*app);
  ASSERT_TRUE(app->writeLine("share 1"));
  ASSERT_TRUE(app->waitForLine("[share] pressed 1", 20s)) << app->output();
  EXPECT_TRUE(waitForPage(*app, status, platform::Json("分享失败（错误码 5）。")))
      << eval(*app, status).value_or("") << app->output();
  // Printed once the app settles after a line: before the page's answer or after it.
  const std::string alert = "[alert] 分享失败： 请确认是否安装Jy应用。";
  EXPECT_TRUE(app->output().find(alert) != std::string::npos || app->waitForLine(alert, 20s)) << app->output();
  EXPECT_EQ(kuile::test::waitProcess(messenger), 0) << readAll(log) << app->output();

  const std::string other = "kuile-elsewhere://" + std::string(300, 'x');
  ASSERT_TRUE(app->writeLine("open " + other));
  ASSERT_TRUE(app->waitForLine("[console] open not taken", 20s)) << app->output();
  EXPECT_TRUE(waitForPage(*app, status, platform::Json("已通过链接打开：" + other.substr(0, 40) + "…")))
      << eval(*app, status).value_or("") << app->output();
  EXPECT_EQ(eval(*app,
                 "(function () { var s = document.getElementById('status'); return s.scrollWidth <= "
                 "s.clientWidth && s.getBoundingClientRect().right <= window.innerWidth; })()"),
            "true")
      << app->output();

  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
}

// Closing the app's window, as a window manager's close button asks it, ends the app with status 0
// whatever dialog of the window is up: the share sheet (a modal dialog, whose grab held the close
// back) as an alert.
TEST_F(DesktopShareE2E, ClosingTheWindowEndsTheAppWithTheSheetOrAnAlertOpen) {
  enum class Open { Sheet, Alert };
  for (const Open open : {Open::Sheet, Open::Alert}) {
    SCOPED_TRACE(open == Open::Sheet ? "the sheet open" : "an alert open");
    auto app = startApp();
    ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();
    openSheet(*app);
    if (open == Open::Alert) {
      // A chat target with no chat app here: the sheet goes, the alert comes.
      ASSERT_TRUE(app->writeLine("share 3"));
      ASSERT_TRUE(app->waitForLine("[alert] 分享失败： 请确认是否安装路莫应用。", 20s)) << app->output();
    }
    EXPECT_EQ(kuile::test::closeWindowsOf(xvfb.display(), app->pid(), kuile::test::WindowsToClose::MainOnly), 1);
    EXPECT_EQ(app->wait(30s), 0) << app->output();
  }
}

}  // namespace
