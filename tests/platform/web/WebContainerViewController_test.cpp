#include "platform/web/WebContainerViewController.h"

#include <gtest/gtest.h>

#include "platform/app/Application.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "platform/net/Reachability.h"
#include "platform/web/HeadlessWebView.h"
#include "tests/peers/WebFolder.h"
#include "tests/support/TempHome.h"

namespace {
using namespace platform;
using namespace std::chrono_literals;

// A plugin that answers "echo" with its first argument and counts what the container tells it.
struct EchoPlugin : WebPlugin {
  static inline int made = 0;
  std::vector<std::string> openedUrls;
  int terminated = 0;
  EchoPlugin() {
    ++made;
    registerAction("echo", [this](const InvokedCommand& c) {
      const Json* first = c.argument(0);
      commandDelegate.lock()->sendPluginResult(PluginResult::ok(first ? *first : Json()), c.callbackId);
    });
  }
  void handleOpenURL(const Url& url) override { openedUrls.push_back(url.absoluteString()); }
  void onAppTerminate() override { ++terminated; }
};

class WebContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EchoPlugin::made = 0;
    PluginRegistry::registerClass("EchoPlugin", [] { return std::make_shared<EchoPlugin>(); });
    Reachability::setOverrideForTesting(ReachabilityOverride::online());
    Application::resetForTesting();
  }
  void TearDown() override {
    controller.reset();
    PluginRegistry::unregisterClass("EchoPlugin");
    Reachability::setOverrideForTesting(std::nullopt);
    Application::resetForTesting();
    MainQueue::resetForTesting();
  }
  // Makes the controller, loads its view (which starts a page) and waits for the load to end.
  void start() {
    controller = std::make_shared<WebContainerViewController>();
    controller->view();
    settle();
  }
  void settle() {
    ASSERT_TRUE(MainQueue::runUntil([this] { return !engine()->isLoading(); }, 5s));
    MainQueue::runUntilIdle();
  }
  HeadlessWebView* engine() { return static_cast<HeadlessWebView*>(controller->webView().get()); }

  kuile::test::TempHome home;
  kuile::test::WebFolder web{kuile::test::WebFolder::DefaultConfig() +
                             R"(<plugin name="Echo" class="EchoPlugin"/><plugin name="Ghost" class="NoSuchClass"/>)"};
  std::shared_ptr<WebContainerViewController> controller;
};

TEST_F(WebContainerTest, StartsTheStartPageOnlineAndTheErrorPageOffline) {
  start();
  EXPECT_EQ(controller->errorPage, "error.html");
  EXPECT_EQ(engine()->currentUrl()->absoluteString(), web.fileUrl("index.html"));
  EXPECT_EQ(controller->baseViewDidLoadCount(), 1u);
  EXPECT_FALSE(controller->isUserAgentLocked());

  Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  controller->viewDidLoad();
  settle();
  EXPECT_EQ(engine()->currentUrl()->absoluteString(), web.fileUrl("error.html"));
  EXPECT_EQ(controller->baseViewDidLoadCount(), 2u);
}

TEST_F(WebContainerTest, ConnectivityFollowsTheReachableAndConnectionRequiredFlags) {
  controller = std::make_shared<WebContainerViewController>();
  struct Case {
    ReachabilityOverride flags;
    bool online;
  } cases[] = {
      {ReachabilityOverride::online(), true},
      {ReachabilityOverride::offline(), false},
      {ReachabilityOverride::withFlags(kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired), false},
      {ReachabilityOverride::withFlags(kReachabilityFlagsConnectionRequired), false},
      {ReachabilityOverride::withFlags(kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN), true},
  };
  for (const auto& c : cases) {
    Reachability::setOverrideForTesting(c.flags);
    EXPECT_EQ(controller->connectedToNetwork(), c.online) << *c.flags.flags;
  }
  SystemLogCapture log;
  Reachability::setOverrideForTesting(ReachabilityOverride::unreadable());
  EXPECT_FALSE(controller->connectedToNetwork());
  EXPECT_EQ(log.text(), "Error. Could not recover network reachability flags\n");
}

TEST_F(WebContainerTest, ResolvesPagesInTheContainersWay) {
  controller = std::make_shared<WebContainerViewController>();
  struct Case {
    std::string page;
    std::optional<std::string> url;
    std::optional<std::string> errorText;
  } cases[] = {
      {"error.html", web.fileUrl("error.html"), std::nullopt},
      {"error.html?from=start#top", web.fileUrl("error.html") + "?from=start#top", std::nullopt},
      {"http://h.test/e.html", "http://h.test/e.html", std::nullopt},
      {"none.html?x=1", std::nullopt, "ERROR: Start Page at 'www/none.html?x=1' was not found."},
      {"../outside.html", std::nullopt, "ERROR: Start Page at 'www/../outside.html' was not found."},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = controller->resolvePage(c.page);
    EXPECT_EQ(a.url ? std::optional(a.url->absoluteString()) : std::nullopt, c.url) << c.page;
    EXPECT_EQ(a.errorText, c.errorText) << c.page;
  }
  auto setup = WebContainerViewController::defaultSetup();
  setup.wwwFolderName = "http://h.test/app";
  WebContainerViewController::setDefaultSetup(setup);
  auto remote = std::make_shared<WebContainerViewController>();
  EXPECT_EQ(remote->resolvePage("error.html").url->absoluteString(), "http://h.test/app/error.html");
}

TEST_F(WebContainerTest, AMissingErrorPageShowsTheGeneratedPage) {
  web.write("config.xml", R"(<config><errorPage src="gone<b>.html"/></config>)");
  Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  SystemLogCapture log;
  start();
  EXPECT_EQ(engine()->content(),
            "<html><body> ERROR: Start Page at 'www/gone&lt;b&gt;.html' was not found. </body></html>");
  EXPECT_NE(log.text().find("ERROR: Start Page at 'www/gone<b>.html' was not found."), std::string::npos);
}

TEST_F(WebContainerTest, NoConfiguredErrorPageShowsAnEmptyPageThatNeverRetries) {
  web.write("config.xml", "<config/>");
  Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  start();
  EXPECT_EQ(controller->errorPage, "");
  EXPECT_EQ(engine()->content(), "");
  EXPECT_EQ(engine()->finishedLoads(), 1u);
  EXPECT_EQ(engine()->failedLoads(), 0u);
  EXPECT_EQ(controller->tryCount, 0);
  MainQueue::runUntilIdle();
  EXPECT_EQ(engine()->requestedUrls().size(), 1u);
}

TEST_F(WebContainerTest, AFailingErrorPageShowsTheFailureInsteadOfRetryingForEver) {
  web.write("config.xml", R"(<config><errorPage src="http://127.0.0.1:1/error.html"/></config>)");
  Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  start();
  EXPECT_EQ(engine()->failedLoads(), 1u);
  EXPECT_EQ(engine()->content(),
            "<html><body> ERROR: Error Page 'http://127.0.0.1:1/error.html' failed to load. </body></html>");
  EXPECT_EQ(controller->tryCount, 0);
  MainQueue::runUntilIdle();
  EXPECT_EQ(engine()->failedLoads(), 1u);
  EXPECT_EQ(engine()->finishedLoads(), 1u);
}

TEST_F(WebContainerTest, PageCallsRunAsCommandsOnTheMainQueue) {
  start();
  EXPECT_EQ(EchoPlugin::made, 0);  // not marked to load at start
  engine()->pageCall("Echo1", "Echo", "echo", {Json("hi")});
  EXPECT_TRUE(engine()->results().empty());  // queued, not run inside the page's call
  MainQueue::runUntilIdle();
  engine()->pageCall("Echo2", "Echo", "echo", {Json(Json::Object{{"k", Json(1)}})});
  engine()->pageCall("Echo3", "Echo", "nope");
  engine()->pageCall("Ghost1", "Ghost", "x");
  engine()->pageCall("Who1", "Unknown", "x");
  SystemLogCapture log;
  engine()->pageMessage(R"(["Echo4","Echo"])");
  engine()->pageMessage("not json");
  MainQueue::runUntilIdle();

  EXPECT_EQ(EchoPlugin::made, 1);
  const auto results = engine()->results();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].callbackId, "Echo1");
  EXPECT_EQ(results[0].status, "OK");
  EXPECT_EQ(results[0].message, Json("hi"));
  EXPECT_EQ(results[1].message, Json(Json::Object{{"k", Json(1)}}));
  EXPECT_EQ(results[2].status, "ERROR");
  EXPECT_EQ(results[2].message, Json("unknown action"));
  EXPECT_EQ(results[3].message, Json("unknown service"));
  EXPECT_EQ(results[4].callbackId, "Who1");
  EXPECT_NE(log.text().find("ERROR: ignored a page call"), std::string::npos);
}

TEST_F(WebContainerTest, AnOpenedUrlIsReplayedOnceAtTheNextFinishedLoad) {
  start();
  auto echo = std::static_pointer_cast<EchoPlugin>(controller->getCommandInstance("Echo"));
  const Url url = *Url::parse("myapp://open?x=\"1\"");
  NotificationCenter::defaultCenter().post(kWebContainerPluginHandleOpenURLNotification, nullptr, url);
  EXPECT_EQ(echo->openedUrls, std::vector<std::string>{"myapp://open?x=\"1\""});
  EXPECT_EQ(controller->pendingOpenURL(), url);
  EXPECT_TRUE(engine()->evaluatedScripts().empty());

  controller->viewDidLoad();
  settle();
  controller->viewDidLoad();
  settle();
  EXPECT_EQ(engine()->evaluatedScripts(), std::vector<std::string>{R"(handleOpenURL("myapp://open?x=\"1\"");)"});
  EXPECT_FALSE(controller->pendingOpenURL());
}

TEST_F(WebContainerTest, PageEventsFollowTheAppAndTerminationEmptiesTheTemporaryFolder) {
  start();
  auto echo = std::static_pointer_cast<EchoPlugin>(controller->getCommandInstance("Echo"));
  Application& app = Application::shared();
  app.launch();
  app.enterBackground();
  app.becomeActive();
  EXPECT_EQ(engine()->firedEvents(), (std::vector<std::string>{"active", "resign", "pause", "resume", "active"}));

  ASSERT_TRUE(ensureDirectory(AppFolders::tmp() / "sub"));
  ASSERT_TRUE(writeFileAtomically(AppFolders::tmp() / "sub" / "f", std::string_view("x")));
  ASSERT_TRUE(writeFileAtomically(AppFolders::tmp() / "authListCache.plist", std::string_view("x")));
  app.terminate();
  EXPECT_EQ(echo->terminated, 1);
  EXPECT_TRUE(std::filesystem::exists(AppFolders::tmp()));
  EXPECT_TRUE(std::filesystem::is_empty(AppFolders::tmp()));
}

}  // namespace
