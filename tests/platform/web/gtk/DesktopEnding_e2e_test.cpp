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
#include "tests/platform/web/gtk/CloseWindows.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::closeWindowsOf;
namespace fs = std::filesystem;

constexpr uint32_t kUin = 30004;
const std::string kAccount = std::to_string(kUin);
const std::string kPassword = "Window-pw-9";
constexpr uint32_t kAppId = 2000000004;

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
