// The desktop window as the phone it stands for, touched as a person touches it: clicks and keys go
// through the X server of the test's display to kuile's window. An alert or the share sheet takes
// every touch until it is answered; the page has no menu of the engine's own, so no navigation
// passes that the app does not see, and the console's load lines name the page each load brings.

#include <gtest/gtest.h>

#include "tests/peers/LoginServerPeer.h"
#include "tests/platform/web/gtk/DesktopAppFixture.h"

// Last: Xlib defines macros (None, Success, Status) that the headers above use as names.
#include "tests/platform/web/gtk/PersonAtTheDisplay.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;
using platform::Json;

// Every click and right click that reaches the page, by the id of what was pressed. A click goes no
// further, so the page's own buttons do nothing while the test looks; a right click goes on to the
// engine, as the page leaves it.
const std::string kRecordTouches =
    "window.touches = []; ['click', 'contextmenu'].forEach(function (kind) {"
    " window.addEventListener(kind, function (e) { touches.push(kind + ' ' + (e.target.id || e.target.tagName));"
    " if (kind === 'click') { e.preventDefault(); e.stopImmediatePropagation(); } }, true); }); 'recording'";

class DesktopTouchesE2E : public kuile::test::DesktopAppFixture {
 protected:
  // Where element `id` of the page shown is on the screen (its centre); nullopt when it is not.
  std::optional<std::pair<int, int>> onScreen(ChildProcess& app, const std::string& id) {
    const auto window = kuile::test::mainWindowOf(xvfb.display(), app.pid());
    const auto rect = eval(app, "(function () { var r = document.getElementById(" + Json(id).dump() +
                                    ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2),"
                                    " Math.round(r.top + r.height / 2)]; })()");
    const auto xy = rect ? Json::tryParse(*rect) : std::nullopt;
    if (!window || !xy || !xy->asArray() || xy->asArray()->size() != 2) return std::nullopt;
    return std::pair<int, int>{window->x + static_cast<int>(*(*xy->asArray())[0].asNumber()),
                               window->y + static_cast<int>(*(*xy->asArray())[1].asNumber())};
  }

  void click(ChildProcess& app, const std::string& id, unsigned button = 1) {
    const auto at = onScreen(app, id);
    ASSERT_TRUE(at) << id << "\n" << app.output();
    // The touch is meant for the page: no dialog of the app may lie over the spot.
    for (const auto& w : kuile::test::shownWindowsOf(xvfb.display(), app.pid())) {
      if (!w.transientFor) continue;
      ASSERT_FALSE(at->first >= w.x && at->first < w.x + w.width && at->second >= w.y && at->second < w.y + w.height)
          << id << " lies under a dialog";
    }
    ASSERT_TRUE(kuile::test::clickAt(xvfb.display(), at->first, at->second, button));
  }

  std::string windows(ChildProcess& app) {
    std::string out;
    for (const auto& w : kuile::test::shownWindowsOf(xvfb.display(), app.pid())) {
      out += std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.width) + "x" +
             std::to_string(w.height) + (w.transientFor ? " dialog" : "") + (w.popUp ? " pop-up" : "") + "\n";
    }
    return out;
  }

  // Asks the console until `command` prints a line holding `wanted`.
  bool consoleSays(ChildProcess& app, const std::string& command, const std::string& prefix,
                   const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!app.writeLine(command)) return false;
      const auto line = app.waitForLine(prefix, 20s);
      if (!line) return false;
      if (line->find(wanted) != std::string::npos) return true;
    }
    return false;
  }
};

// While a dialog is up a click on the page's Reload or Share reaches nothing; Escape answers it, and
// then the page takes the next click.
class DesktopDialogTouchesE2E : public DesktopTouchesE2E {
 protected:
  enum class Up { Notice, Sheet };

  void touchWhileUp(Up up) {
    kuile::test::LoginServerPeer server{kuile::test::LoginServerPeer::forTheApp()};
    server.addAccount(kuile::test::LoginTestAccount::withPassword(20002, "Secret-pw-42"));
    auto app = startApp({}, server.appEnv());
    ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();

    if (up == Up::Notice) {
      ASSERT_EQ(eval(*app,
                     "document.getElementById('account').value = '20002';"
                     " document.getElementById('password').value = 'Secret-pw-42';"
                     " document.getElementById('sign-in').requestSubmit(); 'sent'"),
                Json("sent").dump());
      ASSERT_TRUE(consoleSays(*app, "alert", "[alert] ", "[alert] 1 确定")) << app->output();
    } else {
      ASSERT_EQ(eval(*app, "document.getElementById('share').click(); 'pressed'"), Json("pressed").dump());
      ASSERT_TRUE(consoleSays(*app, "share", "[share] ", "[share] on screen: 分享")) << app->output();
    }
    ASSERT_EQ(eval(*app, kRecordTouches), Json("recording").dump()) << app->output();
    std::optional<kuile::test::ShownWindow> dialog;
    for (const auto& w : kuile::test::shownWindowsOf(xvfb.display(), app->pid())) {
      if (w.transientFor) dialog = w;
    }
    ASSERT_TRUE(dialog) << "no dialog on the display\n" << windows(*app);

    click(*app, "reload");
    click(*app, "share");
    // Escape on the dialog answers it; the key comes after the clicks, in order.
    ASSERT_TRUE(kuile::test::pressKeyAt(xvfb.display(), dialog->centreX(), dialog->centreY(), "Escape"));
    if (up == Up::Notice) {
      ASSERT_TRUE(consoleSays(*app, "alert", "[alert] ", "[alert] none shown")) << app->output();
    } else {
      ASSERT_TRUE(consoleSays(*app, "share", "[share] ", "[share] no sheet shown")) << app->output();
    }
    // Answered, the page takes touches again: this one comes after the two above, in order.
    click(*app, "reload");
    ASSERT_TRUE(waitForPage(*app, "touches.length > 0", Json(true))) << windows(*app) << app->output();
    EXPECT_EQ(eval(*app, "touches"), Json(Json::Array{Json("click reload")}).dump()) << app->output();

    ASSERT_TRUE(app->writeLine("quit"));
    EXPECT_EQ(app->wait(30s), 0) << app->output();
  }
};

// The login library's test-environment notice, which a real sign-in against the test login server
// brings up. It let both clicks through: Reload brought a new page under it, Share a sheet over it
// and a share to the messenger.
TEST_F(DesktopDialogTouchesE2E, TheTestNoticeTakesEveryTouchUntilItIsAnswered) { touchWhileUp(Up::Notice); }

TEST_F(DesktopDialogTouchesE2E, TheShareSheetTakesEveryTouchUntilItIsAnswered) { touchWhileUp(Up::Sheet); }

// Offline, Reload shows the error page. A right click there opens no menu (the engine's own had Back,
// which brought the start page back without the app), and a navigation the page makes itself is one
// load whose lines both name the page it brings, as the app sees it.
TEST_F(DesktopTouchesE2E, NoMenuOfTheEnginesOwnAndTheLoadLinesNameThePageLoaded) {
  auto app = startApp();
  ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();
  reloadOffline(*app);
  if (HasFatalFailure()) return;

  ASSERT_EQ(eval(*app, kRecordTouches), Json("recording").dump()) << app->output();
  click(*app, "reload", 3);
  // The page heard the right click, so the engine has asked for its menu: the answer to the next
  // script comes after that request.
  ASSERT_TRUE(waitForPage(*app, "touches", Json(Json::Array{Json("contextmenu reload")}))) << app->output();
  for (const auto& w : kuile::test::shownPopUps(xvfb.display())) {
    ADD_FAILURE() << "a menu of " << w.width << "x" << w.height << " came up";
  }

  ASSERT_TRUE(app->writeLine("eval history.back(); 'back'"));
  const auto started = app->waitForLine("[load] started ", 60s);
  ASSERT_TRUE(started) << app->output();
  EXPECT_EQ(started->substr(started->find("[load] started ")), "[load] started " + site + "/index.html")
      << app->output();
  const auto finished = app->waitForLine("[load] ", 60s);
  ASSERT_TRUE(finished) << app->output();
  EXPECT_EQ(finished->substr(finished->find("[load] ")), "[load] finished " + site + "/index.html") << app->output();

  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
}

}  // namespace
