/*
 * Drives a real MainViewController in a headless web view against a local HTTP peer, to pin down
 * how it loads the start page, retries and falls back to the error page. Each loading test sets
 * the peer's replies or the reachability override first, then calls show(), which starts the load
 * and returns once it has settled. The checks compare what the peer was asked for with what the
 * view requested and the retry count left behind.
 */
#include "app/MainViewController.h"

#include "tests/app/AppFixture.h"
#include "tests/peers/HttpPeer.h"

namespace {
using namespace platform;
using kuile::test::HttpPeer;
using kuile::test::HttpReply;

// Records tryCount after each failed load has been handled.
struct TracingController : MainViewController {
  using MainViewController::webView;
  std::vector<int32_t> afterFailure;
  // The base handler runs first, so the recorded value is the count after it was raised or reset.
  // Overriding this overload would hide the base's webView() getter, hence the using declaration
  // above.
  void webView(WebView& view, const UrlError& error) override {
    MainViewController::webView(view, error);
    afterFailure.push_back(tryCount);
  }
};

class MainViewControllerTest : public kuile::test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    web.setStartPage(peer.url("/index.html"));
  }
  // The controller shown in a window, as the app delegate shows it.
  std::shared_ptr<TracingController> show() {
    auto controller = std::make_shared<TracingController>();
    window->setRootViewController(controller);
    window->makeKeyAndVisible();
    // Must be set before settling, because view() reads the web view through it.
    current = controller;
    ASSERT_SETTLED();
    return controller;
  }
  // A separate void method because ASSERT_TRUE returns without a value, which show() could not do.
  // A timeout therefore ends only this helper, and its caller carries on.
  void ASSERT_SETTLED() {
    ASSERT_TRUE(MainQueue::runUntil([this] { return !view()->isLoading(); }, std::chrono::seconds(10)));
    MainQueue::runUntilIdle();
  }
  HeadlessWebView* view() { return static_cast<HeadlessWebView*>(current->webView().get()); }

  HttpPeer peer;
  std::shared_ptr<Window> window = std::make_shared<Window>(MainScreen::bounds());
  std::shared_ptr<TracingController> current;
};

TEST_F(MainViewControllerTest, OfflineStartShowsTheErrorPageWithoutAskingForTheStartPage) {
  Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  auto c = show();
  EXPECT_EQ(peer.requestCount("/index.html"), 0u);
  EXPECT_EQ(view()->requestedUrls(), std::vector<std::string>{web.fileUrl("error.html")});
  EXPECT_EQ(view()->content(), "<html><body>error page</body></html>");
  EXPECT_EQ(c->baseViewDidLoadCount(), 1u);
}

TEST_F(MainViewControllerTest, AStartPageThatFailsTwiceThenLoadsIsRetriedWithoutTheErrorPage) {
  peer.script("/index.html", {HttpReply::dropped(), HttpReply::dropped(), HttpReply::ok("<p>start</p>")});
  auto c = show();
  // The handler runs only on failures: two drops record 1 and 2, and the successful third load
  // adds no entry but leaves tryCount at 0.
  EXPECT_EQ(c->afterFailure, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(c->tryCount, 0);
  EXPECT_EQ(peer.requestCount("/index.html"), 3u);
  EXPECT_EQ(view()->content(), "<p>start</p>");
  EXPECT_EQ(view()->requestedUrls(), std::vector<std::string>(3, peer.url("/index.html")));
}

TEST_F(MainViewControllerTest, ThreeFailuresInARowShowTheErrorPage) {
  peer.serve("/index.html", HttpReply::dropped());
  auto c = show();
  // The third failure resets the count before it is recorded, hence 0 and not 3.
  EXPECT_EQ(c->afterFailure, (std::vector<int32_t>{1, 2, 0}));
  EXPECT_EQ(c->tryCount, 0);
  EXPECT_EQ(peer.requestCount("/index.html"), 3u);
  EXPECT_EQ(view()->currentUrl()->absoluteString(), web.fileUrl("error.html"));

  // Going offline during the retries: the next start-up goes straight to the error page.
  peer.serve("/index.html", HttpReply::dropped());
  c->afterFailure.clear();
  c->viewDidLoad();
  // Switched before the main queue runs again, so the load just begun still reaches the peer (3 +
  // 1 = 4 requests) and its failure is handled offline.
  Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  ASSERT_SETTLED();
  EXPECT_EQ(c->afterFailure, std::vector<int32_t>{1});
  EXPECT_EQ(view()->currentUrl()->absoluteString(), web.fileUrl("error.html"));
  EXPECT_EQ(peer.requestCount("/index.html"), 4u);
}

TEST_F(MainViewControllerTest, EveryFinishedLoadLeavesABlackWebView) {
  peer.serve("/index.html", HttpReply::ok("x"));
  auto c = show();
  EXPECT_EQ(c->webView()->backgroundColor(), Color::black());
  // Without this, the black left by the first load would satisfy the last check.
  c->webView()->setBackgroundColor(Color::white());
  c->viewLoadErrorPage();
  ASSERT_SETTLED();
  EXPECT_EQ(c->webView()->backgroundColor(), Color::black());
}

TEST_F(MainViewControllerTest, RotatesToUprightPortraitOnly) {
  MainViewController c;
  EXPECT_TRUE(c.shouldAutorotateToInterfaceOrientation(InterfaceOrientation::Portrait));
  for (auto o : {InterfaceOrientation::PortraitUpsideDown, InterfaceOrientation::LandscapeLeft,
                 InterfaceOrientation::LandscapeRight, InterfaceOrientation::Unknown}) {
    EXPECT_FALSE(c.shouldAutorotateToInterfaceOrientation(o)) << static_cast<int>(o);
  }
}

}  // namespace
