/*
 * Drives the headless web view against a local HTTP peer and checks what its delegate hears, which
 * page it shows and what it records of native scripts. Loads finish on the main queue, so a test
 * starts one, runs the queue through settle() and only then compares. The delegate's callbacks
 * append to one event list, which gives the order of starts, finishes and failures across loads.
 */
#include "platform/web/HeadlessWebView.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Dispatch.h"
#include "tests/peers/HttpPeer.h"
#include "tests/support/TempHome.h"

namespace {
using namespace platform;
using kuile::test::HttpPeer;
using kuile::test::HttpReply;
using namespace std::chrono_literals;

class HeadlessWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate->webViewDidStartLoad = [this](WebView&) { events.push_back("start"); };
    delegate->webViewDidFinishLoad = [this](WebView&) { events.push_back("finish"); };
    delegate->didFailLoadWithError = [this](WebView&, const UrlError& e) {
      events.push_back("fail " + std::to_string(e.code));
    };
    view->setDelegate(delegate);
  }
  // Runs before the fixture's members are destroyed, so the queue is reset while the view and peer
  // still exist.
  void TearDown() override { MainQueue::resetForTesting(); }
  // Waits up to five seconds for loading to end, then also runs what is still queued, so late
  // callbacks are in the event list before a test reads it. False means the load never ended in
  // time.
  bool settle() {
    const bool done = MainQueue::runUntil([this] { return !view->isLoading(); }, 5s);
    MainQueue::runUntilIdle();
    return done;
  }

  kuile::test::TempHome home;
  HttpPeer peer;
  std::shared_ptr<HeadlessWebView> view = std::make_shared<HeadlessWebView>();
  std::shared_ptr<WebViewDelegate> delegate = std::make_shared<WebViewDelegate>();
  std::vector<std::string> events;
};

TEST_F(HeadlessWebViewTest, ReportsFinishedAndFailedLoadsFromTheLoop) {
  // Requests to this path take the replies in order: the first is dropped and reported as -1005,
  // the second brings the page.
  peer.script("/p", {HttpReply::dropped(), HttpReply::ok("<p>page</p>")});
  view->loadRequest(UrlRequest(*Url::parse(peer.url("/p")), UrlCachePolicy::UseProtocolCachePolicy, 5));
  EXPECT_TRUE(events.empty());  // nothing is reported from inside the load call
  ASSERT_TRUE(settle());
  EXPECT_EQ(events, (std::vector<std::string>{"start", "fail -1005"}));

  events.clear();
  view->loadRequest(UrlRequest(*Url::parse(peer.url("/p"))));
  ASSERT_TRUE(settle());
  EXPECT_EQ(events, (std::vector<std::string>{"start", "finish"}));
  EXPECT_EQ(view->content(), "<p>page</p>");
  EXPECT_EQ(view->currentUrl()->absoluteString(), peer.url("/p"));
  EXPECT_EQ(view->finishedLoads(), 1u);
  EXPECT_EQ(view->failedLoads(), 1u);
}

TEST_F(HeadlessWebViewTest, ANewLoadSupersedesTheOneInFlight) {
  HttpReply slow = HttpReply::ok("slow");
  slow.delay = 300ms;
  peer.serve("/slow", slow);
  view->loadRequest(UrlRequest(*Url::parse(peer.url("/slow"))));
  // Starts before the queue has run at all, so the two loads together report a single start and a
  // single finish, though both URLs are recorded as requested.
  view->loadHTMLString("<b>now</b>", std::nullopt);
  ASSERT_TRUE(settle());
  MainQueue::runUntil([] { return false; }, 500ms);  // the slow answer arrives and is dropped
  EXPECT_EQ(events, (std::vector<std::string>{"start", "finish"}));
  EXPECT_EQ(view->content(), "<b>now</b>");
  EXPECT_EQ(view->requestedUrls(), (std::vector<std::string>{peer.url("/slow"), "about:blank"}));
}

// The page is replaced when a load's page comes in: not when a load starts, fails or is stopped.
TEST_F(HeadlessWebViewTest, ThePageNumberMovesOnlyWhenANewPageComesIn) {
  // One reply for each of the three requests below: the drop leaves the number at 0, the page
  // makes it 1 and the 404 makes it 2.
  peer.script("/p", {HttpReply::dropped(), HttpReply::ok("<p>page</p>"), HttpReply::withStatus(404, "gone")});
  EXPECT_EQ(view->pageNumber(), 0u);
  view->loadRequest(UrlRequest(*Url::parse(peer.url("/p"))));
  ASSERT_TRUE(settle());
  EXPECT_EQ(events, (std::vector<std::string>{"start", "fail -1005"}));
  EXPECT_EQ(view->pageNumber(), 0u);

  view->loadRequest(UrlRequest(*Url::parse(peer.url("/p"))));
  EXPECT_EQ(view->pageNumber(), 0u);  // started: the page is still the one shown
  ASSERT_TRUE(settle());
  EXPECT_EQ(view->pageNumber(), 1u);
  view->loadRequest(UrlRequest(*Url::parse(peer.url("/p"))));  // an HTTP error status is a page too
  ASSERT_TRUE(settle());
  EXPECT_EQ(view->pageNumber(), 2u);

  view->loadHTMLString("<b>now</b>", std::nullopt);
  // Stopped before the queue could bring the page in, so the number stays at 2; the same load left
  // to run then makes it 3.
  view->stopLoading();
  ASSERT_TRUE(settle());
  EXPECT_EQ(view->pageNumber(), 2u);
  view->loadHTMLString("<b>now</b>", std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_EQ(view->pageNumber(), 3u);
  EXPECT_EQ(view->content(), "<b>now</b>");
}

TEST_F(HeadlessWebViewTest, TheTestPlaysThePageAndReadsWhatNativeSent) {
  std::vector<std::string> messages;
  // The handler is called from inside pageCall: the message is compared right after it, without
  // running the queue.
  view->setBridgeHandler([&](const std::string& m) { messages.push_back(m); });
  view->pageCall("App1", "App", "loadUrl", {Json("x")});
  EXPECT_EQ(messages, std::vector<std::string>{R"(["App1","App","loadUrl",["x"]])"});

  view->stringByEvaluatingJavaScriptFromString(pluginResultScript("App1", "OK", Json(3), false));
  view->stringByEvaluatingJavaScriptFromString(pageEventScript("pause"));
  view->stringByEvaluatingJavaScriptFromString("handleOpenURL(\"a\");");
  // All three scripts are kept as evaluated, but just the plugin result counts as a result and
  // just the page event as a fired event; the handleOpenURL call is neither.
  ASSERT_EQ(view->results().size(), 1u);
  EXPECT_EQ(view->results()[0].message, Json(3));
  EXPECT_EQ(view->firedEvents(), std::vector<std::string>{"pause"});
  EXPECT_EQ(view->evaluatedScripts().size(), 3u);
}

}  // namespace
