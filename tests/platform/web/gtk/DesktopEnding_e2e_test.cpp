// The window closed, as a person closes it: kuile ends through the app's one ending, so what a
// sign-in stored, and the refresh a second sign-in on the stored ticket keeps for the end, are on
// disk once the process is gone.

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "login/core/SorvelPlatformInfo.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/json/Json.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/peers/login_server/SignInScript.h"
#include "tests/platform/web/gtk/DesktopAppFixture.h"
#include "tests/support/FileStamps.h"
#include "tests/support/login/LastLoginTime.h"

// Last: Xlib defines macros (None, Success, Status) that the headers above use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kUin = 30004;
const std::string kAccount = std::to_string(kUin);
const std::string kPassword = "Window-pw-9";
constexpr uint32_t kAppId = 2000000004;

// Asks every top-level window of process `pid` on `display` to close, as a window manager's close
// button does (WM_DELETE_WINDOW); how many were asked.
int closeWindowsOf(const std::string& display, pid_t pid) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return 0;
  const Atom pidAtom = XInternAtom(x, "_NET_WM_PID", True);
  const Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
  const Atom deleteWindow = XInternAtom(x, "WM_DELETE_WINDOW", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int asked = 0;
  if (pidAtom != None && XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) != Success) {
        continue;
      }
      const bool ours = data && items == 1 && format == 32 &&
                        *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
      if (data) XFree(data);
      if (!ours) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(deleteWindow);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(x, children[i], False, NoEventMask, &event);
      ++asked;
    }
  }
  if (children) XFree(children);
  XFlush(x);
  XCloseDisplay(x);
  return asked;
}

class DesktopEndingE2E : public kuile::test::DesktopAppFixture {
 protected:
  void SetUp() override {
    DesktopAppFixture::SetUp();
    if (IsSkipped()) return;
    server.addAccount(kuile::test::LoginTestAccount::withPassword(kUin, kPassword));
    kuile::test::installSignInScript(server, {kAppId, "lskey-of-30004", false, false});
    // A sign-in on the stored ticket gets the same tickets again: the stores write them at a new
    // time only, a refresh they keep for a later commit or the end.
    server.setReissueTickets(true);
  }

  // One run: the page signs in (with the password, else on the stored ticket) for each entry, then
  // its window is closed right after it heard the last success, and the process ends with status 0.
  void runThenCloseTheWindow(const std::vector<std::optional<std::string>>& passwords) {
    auto app = startApp({}, server.appEnv({{"KUILE_LOGIN_APP_ID", std::to_string(kAppId)}}));
    ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();
    for (std::size_t i = 0; i < passwords.size(); ++i) {
      // A second later: the refresh's time differs from the sign-in's before it.
      if (i > 0) std::this_thread::sleep_for(1100ms);
      lastBegan = std::time(nullptr);
      platform::Json::Array args{platform::Json(kAccount)};
      if (passwords[i]) args.emplace_back(*passwords[i]);
      ASSERT_TRUE(app->writeLine("call Auth login " + platform::Json(args).dump()));
      // The page's own callback prints the answer (the evaluated result script says it too).
      std::optional<std::string> answer;
      while ((answer = app->waitForLine("[callback] ", 60s)) && answer->find("login success") == std::string::npos) {
      }
      ASSERT_TRUE(answer) << app->output();
    }
    if (passwords.size() > 1) {
      // The last sign-in's time is kept, not written: what its callback settled has had its time.
      std::this_thread::sleep_for(500ms);
      const auto onDisk = kuile::test::lastLoginTime(store(sorvel::SorvelPlatformInfo::kConfigFileName));
      ASSERT_TRUE(onDisk && *onDisk < lastBegan) << "the refresh was written before the end";
    }
    EXPECT_GE(closeWindowsOf(xvfb.display(), app->pid()), 1);
    EXPECT_EQ(app->wait(60s), 0) << app->output();
  }

  fs::path store(const char* name) const { return home.home() / "Library" / "SorvelConf" / name; }

  kuile::test::LoginServerPeer server{kuile::test::LoginServerPeer::forTheApp()};
  std::time_t lastBegan = 0;
};

TEST_F(DesktopEndingE2E, ClosingTheWindowLeavesWhatASignInStoredAndKeptOnDisk) {
  runThenCloseTheWindow({kPassword});
  ASSERT_TRUE(kuile::test::fileStamp(store(sorvel::SorvelPlatformInfo::kSigFileName)))
      << "the sign-in's tickets are not on disk";
  // Twice on the stored ticket: the second stores nothing new but the time, kept for the end.
  runThenCloseTheWindow({std::nullopt, std::nullopt});
  const auto time = kuile::test::lastLoginTime(store(sorvel::SorvelPlatformInfo::kConfigFileName));
  ASSERT_TRUE(time);
  EXPECT_GE(*time, lastBegan) << "the refresh kept for the end was lost";
}

}  // namespace
