// The web window kit: showing and closing, the script bridge's allow-list, load-error classes, the
// local dialog page and the navigation bar's picture.
#include "openplatform/VkpWebViewKit.h"

#include <gtest/gtest.h>

#include <fstream>

#include "openplatform/VkpWebNavigationController.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "platform/app/AppResources.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/web/HeadlessWebView.h"
#include "tests/support/TempHome.h"

namespace openplatform {
namespace {

using platform::MainQueue;
using platform::UrlRequest;
using namespace std::chrono_literals;

// Keeps the address of each load and goes no further. Since no page ever finishes or fails by
// itself, the tests call the matching delegate methods by hand.
class QuietWebView : public platform::HeadlessWebView {
 public:
  using HeadlessWebView::HeadlessWebView;
  void loadRequest(const UrlRequest& request) override { loads.push_back(request.url->absoluteString()); }
  std::string stringByEvaluatingJavaScriptFromString(const std::string& script) override {
    // The base is asked first even when its answer is then replaced, so that the title query is
    // recorded among the evaluated scripts too.
    std::string recorded = HeadlessWebView::stringByEvaluatingJavaScriptFromString(script);
    return script == "document.title" ? "Page title" : recorded;
  }
  std::vector<std::string> loads;
};

// Writes each callback down as a string with its error code, so order and number can be checked
// together. A close without an error is plain "finished"; a load error with code -1009 reads
// "network:-1009".
struct KitEvents : VkpWebViewKitDelegate {
  std::vector<std::string> events;
  void webViewKitDidFinished(VkpWebViewKit&, const std::optional<platform::UrlError>& e) override {
    events.push_back(e ? "finished:" + std::to_string(e->code) : "finished");
  }
  void webViewKitDidLoadWithContentError(VkpWebViewKit&, const platform::UrlError& e) override {
    events.push_back("content:" + std::to_string(e.code));
  }
  void webViewKitDidLoadWithNetworkError(VkpWebViewKit&, const platform::UrlError& e) override {
    events.push_back("network:" + std::to_string(e.code));
  }
};

class WebKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::resetForTesting();
    platform::Window::resetForTesting();
    platform::WebView::setFactory([](platform::Rect f) { return std::make_shared<QuietWebView>(f); });
    // The app's window becomes key before the kit opens its own, so there is a window to slide
    // aside and to hand the key state back to.
    appWindow->makeKeyAndVisible();
    kit = VkpWebViewKit::create("http://127.0.0.1:9/page", std::string("Title"), events);
  }
  void TearDown() override {
    kit.reset();
    MainQueue::runUntilIdle();
    platform::WebView::setFactory(nullptr);
    // The picture settings and the resource path are shared by the whole process; left set, they
    // would decide which picture the next test's navigation bar gets.
    VkpWebNavigationController::setAppResourceSettings(std::nullopt);
    platform::AppResources::setResourcePath(std::nullopt);
    MainQueue::resetForTesting();
  }
  bool navigate(const std::string& url) {
    // Goes in through the method the web view controller calls, so script bridge addresses take
    // the same path as ordinary links. False means that nothing is to be loaded.
    return kit->webViewControllerShouldStartLoad(*kit->webViewController(), UrlRequest(*platform::Url::parse(url)),
                                                 platform::WebNavigationType::LinkClicked);
  }
  std::shared_ptr<QuietWebView> web() {
    // The cast is unchecked and holds only for views made by the factory from SetUp. A test that
    // changes the factory has to do its own cast.
    return std::static_pointer_cast<QuietWebView>(kit->webViewController()->webView());
  }

  kuile::test::TempHome home;
  std::shared_ptr<platform::Window> appWindow =
      std::make_shared<platform::Window>(platform::Rect::make(0, 0, 320, 480));
  std::shared_ptr<KitEvents> events = std::make_shared<KitEvents>();
  std::shared_ptr<VkpWebViewKit> kit;
};

TEST_F(WebKitTest, OpenAndCloseRestoreTheKeyWindow) {
  ASSERT_TRUE(kit->open());
  EXPECT_TRUE(kit->window()->isKeyWindow());
  EXPECT_EQ(web()->loads, std::vector<std::string>{"http://127.0.0.1:9/page"});
  EXPECT_EQ(kit->webViewController()->navigationItem().title, "Title");
  // The navigation item holds the button under a more general type; the cast gives access to its
  // title and to the action that stands for a tap.
  auto close = std::static_pointer_cast<VkpBarButton>(kit->webViewController()->navigationItem().leftBarButtonItem);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->title, "关闭");
  EXPECT_NE(appWindow->frame().origin.x, 0);  // slid out

  close->action();  // the user closes: the page's fate is told once, the window goes after its slide
  // Closing is a state of its own: it lasts from the tap until the slide ends, and the window
  // counts as shown during that time.
  EXPECT_TRUE(kit->isClosing());
  kit->doClose();  // a second close during the slide does nothing
  ASSERT_TRUE(MainQueue::runUntil([&] { return !kit->isShown(); }, 10s));
  EXPECT_FALSE(kit->isClosing());
  EXPECT_TRUE(appWindow->isKeyWindow());
  EXPECT_EQ(appWindow->frame().origin.x, 0);
  EXPECT_EQ(events->events, std::vector<std::string>{"finished"});
}

TEST_F(WebKitTest, ScriptBridgeCallsOnlyThePageMethods) {
  kit->open();
  // The host part names the method, with "-" where an argument belongs, and the path holds the
  // arguments, split at "/". They are percent-decoded, so "Hello%20x" becomes "Hello x". The
  // scheme matches in lower case as well.
  EXPECT_FALSE(navigate("vkpwebviewkit://setNavigationTitle-/Hello%20x"));
  EXPECT_EQ(kit->webViewController()->navigationItem().title, "Hello x");
  // Two dashes take two arguments, "OK" and "go()"; the surplus "extra" is ignored.
  EXPECT_FALSE(navigate("VkpWebViewKit://setRightNavigationBarButton-bindingJS-/OK/go()/extra"));
  auto right = std::static_pointer_cast<VkpBarButton>(kit->webViewController()->navigationItem().rightBarButtonItem);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->title, "OK");
  EXPECT_EQ(right->bindingJS, "go()");
  right->action();
  // Tapping the button runs its bound script in the page.
  EXPECT_EQ(web()->evaluatedScripts().back(), "go()");
  // The second argument is missing here, which leaves the button without a script rather than
  // refusing the call. This title also selects the Done kind.
  EXPECT_FALSE(navigate("VkpWebViewKit://setLeftNavigationBarButton-bindingJS-/完成"));
  auto left = std::static_pointer_cast<VkpBarButton>(kit->webViewController()->navigationItem().leftBarButtonItem);
  EXPECT_EQ(left->kind, VkpBarButton::Kind::Done);
  EXPECT_FALSE(left->bindingJS);
  // Flags come as text: "YES" hides the bar, and "0" asks for no animation.
  EXPECT_FALSE(navigate("VkpWebViewKit://setNavigationBarHidden-animated-/YES/0"));
  EXPECT_TRUE(kit->navigationController()->navigationBar()->isHidden());
  // Anything else of the kit stays out of a page's reach; none of these is loaded.
  for (const char* other : {"VkpWebViewKit://open", "VkpWebViewKit://closeWindow",
                            "VkpWebViewKit://loadURL-webTitle-delegate-/x/y/z", "VkpWebViewKit://onClickClose"}) {
    EXPECT_FALSE(navigate(other)) << other;
  }
  // A refused navigation alone would not show that the method was left uncalled, so the window's
  // state is checked too: two of the names above would close it.
  EXPECT_TRUE(kit->isShown());
  EXPECT_FALSE(kit->isClosing());
  EXPECT_TRUE(navigate("http://127.0.0.1:9/next"));
  EXPECT_FALSE(navigate("VkpWebViewKit://doCloseWithNotAnimation"));
  // Without an animation the window is gone when the call returns, so the queue need not run
  // first.
  EXPECT_FALSE(kit->isShown());
  EXPECT_TRUE(appWindow->isKeyWindow());
}

// Only a window without a title takes the page's; an empty title was chosen and stays.
TEST_F(WebKitTest, PageTitleFillsOnlyAnAbsentTitle) {
  // An absent title and an empty one are different inputs: std::nullopt takes "Page title" from
  // the page, while "" stays "".
  for (const auto& [given, expected] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "Page title"},
                                        {std::string(), ""},
                                        {std::string("Mine"), "Mine"}}) {
    kit = VkpWebViewKit::create("http://127.0.0.1:9/page", given, events);
    kit->open();
    auto view = web();
    // The page title is read when a load finishes, and this view never finishes one by itself.
    view->delegate()->webViewDidFinishLoad(*view);
    EXPECT_EQ(kit->webViewController()->webTitle(), expected) << given.value_or("(none)");
    // Closes at once, so the next round does not start with this kit's window still up.
    kit->doCloseWithNotAnimation();
  }
}

TEST_F(WebKitTest, LoadErrorsAreClassified) {
  kit->open();
  auto& c = *kit->webViewController();
  for (int code : {-999, kWebKitErrorFrameLoadInterrupted, -1009, -1001}) {
    platform::UrlError e;
    e.code = code;
    kit->webViewControllerDidFailLoad(c, e);
  }
  // Four codes go in and three events come out: an interrupted frame load is dropped without a
  // report. Of the rest, -999 is told as a content error, the other two as network errors.
  EXPECT_EQ(events->events, (std::vector<std::string>{"content:-999", "network:-1009", "network:-1001"}));
}

TEST_F(WebKitTest, LocalDialogPageRunsUnderThePlatformHost) {
  const auto res = home.root() / "res";
  std::filesystem::create_directories(res / "VornexOpenApi_IOS_Bundle.bundle");
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the kit looks for it.
  std::ofstream(res / "VornexOpenApi_IOS_Bundle.bundle" / "local.html") << "<p>dialog</p>";
  platform::AppResources::setResourcePath(res);
  platform::WebView::setFactory(nullptr);  // the headless engine shows the HTML
  kit = VkpWebViewKit::create("http://localhost/x/local.html?app_id=1&k=v", std::nullopt, events);
  kit->open();
  // A dialog page gets the whole window, without the bar that other pages have.
  EXPECT_TRUE(kit->navigationController()->navigationBar()->isHidden());
  auto page = std::static_pointer_cast<platform::HeadlessWebView>(kit->webViewController()->webView());
  // This view really loads, and the load finishes later on the main queue, so content and address
  // are read only after that.
  ASSERT_TRUE(MainQueue::runUntil([&] { return page->finishedLoads() > 0; }, 10s));
  EXPECT_EQ(page->content(), "<p>dialog</p>");
  EXPECT_EQ(page->currentUrl()->absoluteString(), VkpWebViewController::dialogPageBaseHost() + "/?app_id=1&k=v");
  EXPECT_EQ(page->currentUrl()->scheme(), "https");
}

TEST_F(WebKitTest, NavigationBarPicture) {
  const auto res = home.root() / "res";
  std::filesystem::create_directories(res / "Mine.bundle");
  std::ofstream(res / "Mine.bundle" / "bar.png") << "png";
  std::ofstream(res / "plain.png") << "png";
  platform::AppResources::setResourcePath(res);
  using Dict = platform::PlistValue::Dictionary;
  struct Case {
    std::optional<platform::PlistValue> settings;
    std::optional<std::string> expected;
  };
  // A name is looked up below the resource path, either inside a bundle folder or directly. A name
  // without a file, or a value that is not a string, leaves the bar without a picture.
  const Case cases[] = {
      {platform::PlistValue(Dict{{"NavigationBar", platform::PlistValue("Mine.bundle/bar.png")}}),
       "Mine.bundle/bar.png"},
      {platform::PlistValue(Dict{{"NavigationBar", platform::PlistValue("plain.png")}}), "plain.png"},
      {platform::PlistValue(Dict{{"NavigationBar", platform::PlistValue("missing.png")}}), std::nullopt},
      {platform::PlistValue(Dict{{"NavigationBar", platform::PlistValue(int64_t{3})}}), std::nullopt},
      {platform::PlistValue(Dict{{"NavigationBar", platform::PlistValue("../outside.png")}}), std::nullopt},
      {std::nullopt, std::nullopt},  // the default picture is not there
  };
  for (const auto& c : cases) {
    // The settings must be in place before create, because the picture is chosen while the
    // controller is being built.
    VkpWebNavigationController::setAppResourceSettings(c.settings);
    auto nav = VkpWebNavigationController::create(std::make_shared<platform::ViewController>());
    auto picture = nav->navigationBar()->backgroundImage(platform::BarMetrics::Default);
    if (c.expected) {
      ASSERT_TRUE(picture);
      // Comparing as paths, not as text, keeps differences such as doubled separators from failing
      // the check.
      EXPECT_EQ(std::filesystem::path(*picture), res / *c.expected);
    } else {
      EXPECT_FALSE(picture);
    }
  }
  // Without settings of its own the app's information dictionary names the picture.
  VkpWebNavigationController::setAppResourceSettings(std::nullopt);
  // Starts from the default dictionary and adds one key, so the other entries keep their usual
  // values.
  auto info = platform::BundleInfo::defaults();
  info.otherKeys.insert_or_assign("vornexSDKResource",
                                  platform::PlistValue(Dict{{"NavigationBar", platform::PlistValue("plain.png")}}));
  platform::Bundle::setMain(info);
  auto nav = VkpWebNavigationController::create(std::make_shared<platform::ViewController>());
  // The main bundle can be put back before the check, since the bar already holds the picture it
  // was given on creation.
  platform::Bundle::resetForTesting();
  EXPECT_EQ(nav->navigationBar()->backgroundImage(platform::BarMetrics::Default), (res / "plain.png").string());
  EXPECT_TRUE(VkpWebNavigationController::supportsOrientation(platform::InterfaceOrientation::LandscapeLeft));
}

}  // namespace
}  // namespace openplatform
