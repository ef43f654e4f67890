// The open platform's web authorisation on the desktop engine: the library's page window opens its
// WebKitGTK view above the app's page, loads "m_authorize" from the open platform's stand-in,
// follows its redirect through the navigation check, takes the page's script-bridge calls and its
// cancel link, and the app's page shows again once the window has closed.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>

#include "openplatform/OpenApi.h"
#include "platform/app/Application.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Window.h"
#include "platform/urls/AppUrls.h"
#include "platform/web/gtk/DesktopEngine.h"
#include "tests/openplatform/OpenPlatformE2E.h"
#include "tests/support/XvfbDisplay.h"

namespace {

using namespace std::chrono_literals;
using namespace openplatform;
using e2e::kAppId;
using kuile::test::HttpReply;
using platform::DesktopEngine;
using platform::GtkWebView;
using platform::MainQueue;

kuile::test::XvfbDisplay& display() { return kuile::test::processDisplay(); }

class OpenPlatformDesktopWebAuthE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KUILE_REQUIRE_XVFB(display());
    ASSERT_TRUE(DesktopEngine::install()) << "GTK could not open " << display().display();
    platform::Application::resetForTesting();
    OpenApi::resetForTesting();
    e2e::useStandIn(peer.host());
    ASSERT_TRUE(platform::AppUrls::registerMainBundleSchemes());
    delegate->vornexDidLogin = [this] { ++logins; };
    delegate->vornexDidNotLogin = [this](bool c) {
      ++notLogins;
      cancelled = c;
    };
    // The app's own page, beneath the library's window.
    appView = std::dynamic_pointer_cast<GtkWebView>(platform::WebView::make(platform::Rect::make(0, 0, 320, 568)));
    ASSERT_TRUE(appView);
  }
  void TearDown() override {
    session.reset();
    appView.reset();
    MainQueue::runUntilIdle();
    platform::AlertView::resetForTesting();
    DesktopEngine::uninstall();
    platform::Window::resetForTesting();
    OpenApi::resetForTesting();
    e2e::leaveStandIn();
    platform::Application::resetForTesting();
    MainQueue::resetForTesting();
  }

  // The kit's web view while its window is shown.
  std::shared_ptr<GtkWebView> kitView() const {
    auto kit = session ? session->loginViewKit() : nullptr;
    auto controller = kit ? kit->webViewController() : nullptr;
    return controller ? std::dynamic_pointer_cast<GtkWebView>(controller->webView()) : nullptr;
  }
  GtkWidget* shownWidget() const {
    GtkWidget* stack = gtk_bin_get_child(GTK_BIN(DesktopEngine::window()));
    return stack ? gtk_stack_get_visible_child(GTK_STACK(stack)) : nullptr;
  }
  bool ended() const { return logins + notLogins > 0; }
  // The window closed and the app's page is the one shown again.
  void expectAppPageBack() {
    ASSERT_TRUE(MainQueue::runUntil([&] { return !session->loginViewKit()->isShown() && !kitView(); }, 30s));
    EXPECT_EQ(DesktopEngine::currentView(), appView);
    EXPECT_EQ(shownWidget(), appView->widget());
  }

  kuile::test::TempHome home;
  kuile::test::OpenPlatformPeer peer;
  std::shared_ptr<GtkWebView> appView;
  std::shared_ptr<VornexSessionDelegate> delegate = std::make_shared<VornexSessionDelegate>();
  std::shared_ptr<VornexOAuth> session;
  int logins = 0, notLogins = 0;
  std::optional<bool> cancelled;
};

TEST_F(OpenPlatformDesktopWebAuthE2E, RedirectWithTokenInFragmentLogsIn) {
  peer.serve("/oauth2.0/m_authorize",
             HttpReply{302,
                       {{"Location",
                         "auth://vornex.example#access_token=DTOKEN&openid=DOPEN&expires_in=7776000&"
                         "encrytoken=E&state=test&more=m"}},
                       ""});
  session = VornexOAuth::create(kAppId, delegate);
  ASSERT_TRUE(session->authorize({"get_user_info"}, false));
  // The page window shows its own view above the app's.
  auto view = kitView();
  ASSERT_TRUE(view) << "the window kit did not make its web view in the desktop engine";
  EXPECT_EQ(DesktopEngine::currentView(), view);
  EXPECT_EQ(shownWidget(), view->widget());
  view.reset();

  ASSERT_TRUE(MainQueue::runUntil([&] { return ended(); }, 60s));
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(session->accessToken(), "DTOKEN");
  EXPECT_EQ(session->openId(), "DOPEN");
  EXPECT_EQ(session->passData(), (std::map<std::string, std::string>{{"more", "m"}}));
  const auto days =
      std::chrono::duration<double>(*session->expirationDate() - std::chrono::system_clock::now()).count() / 86400.0;
  EXPECT_NEAR(days, 90, 0.01);
  const auto calls = peer.calls("/oauth2.0/m_authorize");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].queryValue("redirect_uri"), "auth://vornex.example");
  expectAppPageBack();
}

TEST_F(OpenPlatformDesktopWebAuthE2E, PageCallsTheBridgeThenItsCancelLinkIsACancellation) {
  peer.serve("/oauth2.0/m_authorize",
             HttpReply::ok("<!DOCTYPE html><html><head><title>sign in</title></head><body>sign in<script>"
                           "location.href='vkpwebviewkit://setNavigationTitle-/Hello%20desk';</script></body></html>"));
  session = VornexOAuth::create(kAppId, delegate);
  ASSERT_TRUE(session->authorize({}, false));
  auto title = [&]() -> std::optional<std::string> {
    auto kit = session->loginViewKit();
    auto controller = kit ? kit->webViewController() : nullptr;
    return controller ? controller->navigationItem().title : std::nullopt;
  };
  ASSERT_TRUE(MainQueue::runUntil([&] { return title() == "Hello desk"; }, 60s)) << title().value_or("(none)");
  auto view = kitView();
  ASSERT_TRUE(view);
  // The bridge call was not loaded: the page is still the sign-in page.
  ASSERT_TRUE(MainQueue::runUntil([&] { return !view->isLoading(); }, 60s));
  EXPECT_NE(view->uri().find("/oauth2.0/m_authorize"), std::string::npos) << view->uri();
  EXPECT_FALSE(ended());

  // The person takes the page's cancel link.
  view->evaluate("location.href = 'vornex" + kAppId + "://cancel'; true", nullptr);
  view.reset();
  ASSERT_TRUE(MainQueue::runUntil([&] { return ended(); }, 60s));
  EXPECT_EQ(notLogins, 1);
  EXPECT_EQ(cancelled, true);
  EXPECT_FALSE(session->accessToken());
  expectAppPageBack();
}

// The window kit alone: its page's title reaches the controller from the engine's asynchronous
// evaluation, and closing it shows the app's page again.
TEST_F(OpenPlatformDesktopWebAuthE2E, WindowKitTakesThePageTitle) {
  peer.serve("/page", HttpReply::ok("<!DOCTYPE html><html><head><title>Desk page</title></head><body>p</body></html>"));
  auto kit = VkpWebViewKit::create(peer.host() + "/page", std::nullopt, {});
  ASSERT_TRUE(kit->open());
  auto controller = kit->webViewController();
  ASSERT_TRUE(std::dynamic_pointer_cast<GtkWebView>(controller->webView()));
  EXPECT_EQ(shownWidget(), std::dynamic_pointer_cast<GtkWebView>(controller->webView())->widget());
  ASSERT_TRUE(MainQueue::runUntil([&] { return controller->webTitle() == "Desk page"; }, 60s));
  controller.reset();
  kit->doCloseWithNotAnimation();
  EXPECT_EQ(DesktopEngine::currentView(), appView);
  EXPECT_EQ(shownWidget(), appView->widget());
}

}  // namespace
