/*
 * Checks how the web container controller picks and loads pages and passes calls between a page
 * and its plugins, with a headless web view in place of a real browser. The fixture sets up plugin
 * class, connectivity and app state before a test makes its controller, since making it or loading
 * its view puts them to use. Work then moves only as a test pumps the main queue: a page message
 * is queued, a pump runs it, and its answer shows up in the engine's records. Connectivity
 * override, plugin registry, application and main queue are shared by the whole process, so each
 * test ends by resetting them.
 */
#include "platform/web/WebContainerViewController.h"

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>

#include "platform/app/Application.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "platform/net/Reachability.h"
#include "platform/web/HeadlessWebView.h"
#include "tests/peers/HttpPeer.h"
#include "tests/peers/WebFolder.h"
#include "tests/support/TempHome.h"

namespace {
using namespace platform;
using namespace std::chrono_literals;

// A plugin that answers "echo" with its first argument and counts what the container tells it.
struct EchoPlugin : WebPlugin {
  // Static, so it counts instances across the process and can tell a plugin made on first use from
  // one made at start, without holding one. SetUp puts it back to zero.
  static inline int made = 0;
  std::vector<std::string> openedUrls;
  int terminated = 0;
  std::vector<InvokedCommand> held;  // "hold": answered later, by answerHeld
  EchoPlugin() {
    ++made;
    // The delegate is looked up when the action runs, not here: the factory passes the constructor
    // nothing, so there is no delegate to capture yet. The answer carries the call's page beside
    // its callback id, because pages reuse the same ids.
    registerAction("echo", [this](const InvokedCommand& c) {
      // A call without arguments yields a null pointer here and is answered with a default Json
      // value.
      const Json* first = c.argument(0);
      commandDelegate.lock()->sendPluginResult(PluginResult::ok(first ? *first : Json()), c.callbackId, c.page);
    });
    // Stores a copy of the whole command, so its callback id and page are still there when the
    // answer is sent long after the action returned.
    registerAction("hold", [this](const InvokedCommand& c) { held.push_back(c); });
  }
  // Answered commands stay in the list, so an index keeps naming the same call for the whole test.
  // An index past the end throws instead of answering the wrong call.
  void answerHeld(std::size_t i) {
    commandDelegate.lock()->sendPluginResult(PluginResult::ok(Json("late")), held.at(i).callbackId, held.at(i).page);
  }
  void handleOpenURL(const Url& url) override { openedUrls.push_back(url.absoluteString()); }
  void onAppTerminate() override { ++terminated; }
};

class WebContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EchoPlugin::made = 0;
    // The name must match the class attribute in the fixture's config. The Ghost plugin's class is
    // left unregistered on purpose for the tests of unknown services.
    PluginRegistry::registerClass("EchoPlugin", [] { return std::make_shared<EchoPlugin>(); });
    Reachability::setOverrideForTesting(ReachabilityOverride::online());
    Application::resetForTesting();
  }
  void TearDown() override {
    // The controller goes first, while the plugin class, the override and the main queue its
    // teardown may touch are still in place. Left to the fixture's destructor, it would outlive
    // all these resets.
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
  // Waits in two steps: first for the load to end, at most five seconds, then for whatever the end
  // of the load put on the queue. A timeout records a fatal failure but returns only from this
  // helper, so the calling test still goes on.
  void settle() {
    ASSERT_TRUE(MainQueue::runUntil([this] { return !engine()->isLoading(); }, 5s));
    MainQueue::runUntilIdle();
  }
  // The cast is unchecked and relies on the container having made a headless engine. The
  // controller must exist, and the pointer is borrowed from it.
  HeadlessWebView* engine() { return static_cast<HeadlessWebView*>(controller->webView().get()); }

  // Home and web folder are declared before the controller, so they exist before it is made and
  // are destroyed after it.
  kuile::test::TempHome home;
  // Adds two plugins to the default config: one that can be made, and one whose class nobody
  // registers.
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
  // Calling this by hand makes the same controller choose a page again. The override has to change
  // before the call, as connectivity is looked at when a load starts.
  controller->viewDidLoad();
  settle();
  EXPECT_EQ(engine()->currentUrl()->absoluteString(), web.fileUrl("error.html"));
  EXPECT_EQ(controller->baseViewDidLoadCount(), 2u);
}

// Online means the reachable flag is set and the connection-required flag is not; the WWAN flag
// makes no difference. Reachable together with connection-required therefore counts as offline. No
// view is loaded, as the question needs none.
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
  // The capture begins after the table, so the exact comparison below covers just the lookup whose
  // flags cannot be read, which counts as offline and logs one line.
  SystemLogCapture log;
  Reachability::setOverrideForTesting(ReachabilityOverride::unreadable());
  EXPECT_FALSE(controller->connectedToNetwork());
  EXPECT_EQ(log.text(), "Error. Could not recover network reachability flags\n");
}

TEST_F(WebContainerTest, ResolvesPagesInTheContainersWay) {
  // A page the system cannot reach, whoever asks (its link loops): said with the system's reason.
  std::filesystem::create_symlink("loop.html", web.www() / "loop.html");
  controller = std::make_shared<WebContainerViewController>();
  // At most one of the two results is set, and an empty page name gives neither. Query and
  // fragment stay on the URL but take no part in the file lookup: error.html?from=start#top finds
  // error.html. An error message quotes the page as it was asked for, query included.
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
      {"loop.html", std::nullopt,
       "ERROR: Start Page at 'www/loop.html' cannot be read: Too many levels of symbolic links."},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = controller->resolvePage(c.page);
    // Turns the URL into optional text, so that no URL compares equal to an expected nullopt
    // instead of being dereferenced.
    EXPECT_EQ(a.url ? std::optional(a.url->absoluteString()) : std::nullopt, c.url) << c.page;
    EXPECT_EQ(a.errorText, c.errorText) << c.page;
  }
  auto setup = WebContainerViewController::defaultSetup();
  // With a web address as the folder, the page name is joined to it by a slash and no file is
  // looked up. The default is changed before the second controller is made, so that one picks it
  // up.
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
  // The file name's angle brackets are escaped in the generated page, where they would otherwise
  // become a tag, while the log line keeps the name as configured.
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
  // The empty page counts as one finished load, not as a failure, so nothing sets off a retry. The
  // second pump below would bring a queued retry to light as another requested URL.
  EXPECT_EQ(engine()->finishedLoads(), 1u);
  EXPECT_EQ(engine()->failedLoads(), 0u);
  EXPECT_EQ(controller->tryCount, 0);
  MainQueue::runUntilIdle();
  EXPECT_EQ(engine()->requestedUrls().size(), 1u);
}

TEST_F(WebContainerTest, AFailingErrorPageShowsTheFailureInsteadOfRetryingForEver) {
  // Port 1 on the loopback address is expected to have no listener, so the load fails without
  // leaving the machine.
  web.write("config.xml", R"(<config><errorPage src="http://127.0.0.1:1/error.html"/></config>)");
  Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  start();
  EXPECT_EQ(engine()->failedLoads(), 1u);
  EXPECT_EQ(engine()->content(),
            "<html><body> ERROR: Error Page 'http://127.0.0.1:1/error.html' failed to load. </body></html>");
  EXPECT_EQ(controller->tryCount, 0);
  MainQueue::runUntilIdle();
  EXPECT_EQ(engine()->failedLoads(), 1u);
  // The one failed load is the error page, the one finished load the generated page that took its
  // place. Both counts are taken after another pump, which would have run a queued retry.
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
  engine()->pageMessage("not json");
  MainQueue::runUntilIdle();

  // Three calls named Echo, one of them with an unknown action, share a single instance made at
  // the first call.
  EXPECT_EQ(EchoPlugin::made, 1);
  const auto results = engine()->results();
  // Five answers to six messages, in the order they were sent: the text that is not JSON has no
  // callback id to answer to and leaves only a log line.
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].callbackId, "Echo1");
  EXPECT_EQ(results[0].status, "OK");
  EXPECT_EQ(results[0].message, Json("hi"));
  EXPECT_EQ(results[1].message, Json(Json::Object{{"k", Json(1)}}));
  EXPECT_EQ(results[2].status, "ERROR");
  EXPECT_EQ(results[2].message, Json("unknown action"));
  // A configured plugin whose class cannot be made gets the same answer as a service the config
  // does not name.
  EXPECT_EQ(results[3].message, Json("unknown service"));
  EXPECT_EQ(results[4].callbackId, "Who1");
  EXPECT_NE(log.text().find("ERROR: ignored a page call: page call is not JSON"), std::string::npos);
}

// A message that is no call still gets one ERROR answer saying what was wrong whenever its callback
// id can be read, also from a message too large or not JSON as a whole; only one whose id cannot be
// read is dropped, with its log line. The answer comes from the main queue, as a call's would.
TEST_F(WebContainerTest, MessagesThatAreNoCallAreAnsweredWhenTheirCallbackIdCanBeRead) {
  start();
  const std::size_t limit = WebCommandQueue::kMaxMessageBytes;
  const std::string prefix = R"(["Echo1","Echo","echo",[")";
  // The prefix has 25 characters and the ending three, so the filler is limit + 1 - 28 long and
  // the total is one byte over the limit. The message is otherwise a well-formed call, so size
  // alone can be the reason for refusing it.
  const std::string justOver = prefix + std::string(limit + 1 - prefix.size() - 3, 'x') + "\"]]";
  ASSERT_EQ(justOver.size(), limit + 1);
  // Each message spoils one thing. For nesting, 65 brackets inside the outer array make 66 levels,
  // closed by 66, so the text is balanced and only its depth is wrong. In the action that is not
  // UTF-8, byte C3 opens a two-byte character but a parenthesis follows.
  struct Case {
    std::string name, message;
    std::string answer;  // the ERROR text; empty: no answer
  } cases[] = {
      {"one byte over the size limit", justOver,
       "page call too large (" + std::to_string(limit + 1) + " bytes, over the limit of " + std::to_string(limit) +
           ")"},
      {"a service that is not UTF-8", "[\"Echo1\",\"Ec\xffho\",\"echo\",[]]",
       "page call is not JSON: text that is not UTF-8"},
      {"an action that is not UTF-8", "[\"Echo1\",\"Echo\",\"\xc3(\",[]]",
       "page call is not JSON: text that is not UTF-8"},
      {"a lone surrogate", R"(["Echo1","Echo","echo",["\ud800"]])",
       "page call is not JSON: a lone surrogate (\\u escape without its pair)"},
      {"a number out of range", R"(["Echo1","Echo","echo",[1e999]])", "page call is not JSON: number out of range"},
      {"nesting too deep", R"(["Echo1","Echo","echo",)" + std::string(65, '[') + std::string(66, ']'),
       "page call is not JSON: nesting too deep"},
      {"cut short", R"(  [ "Echo1","Echo","ec)", "page call is not JSON: "},
      {"too few elements", R"(["Echo1","Echo"])", "page call must be [callbackId, service, action, arguments]"},
      {"an empty action", R"(["Echo1","Echo","",[]])", "service and action must be text"},
      {"a service that is a number", R"(["Echo1",5,"echo",[]])", "service and action must be text"},
      {"arguments that are no array", R"(["Echo1","Echo","echo","x"])", "arguments must be an array"},
      {"escapes in the id", "[\"Ec\\\"ho\\u0031\",\"Echo\",\"echo\",[1e999]]",
       "page call is not JSON: number out of range"},
      {"not JSON at all", "not json", ""},
      {"an id that is a number", R"([1,"Echo","echo",[]])", ""},
      {"an id that is not UTF-8", "[\"Ec\xffho1\",\"Echo\",\"echo\",[]]", ""},
      {"an object", R"({"callbackId":"Echo1"})", ""},
      {"an empty id", R"(["","Echo","echo","x"])", ""},
      {"an id with no end, too large", "[\"Echo1" + std::string(limit, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One engine serves all cases, so the previous answers must go before this case's are counted.
    engine()->clearRecords();
    SystemLogCapture log;
    engine()->pageMessage(c.message);
    EXPECT_TRUE(engine()->results().empty());  // not inside the page's call
    MainQueue::runUntilIdle();
    const auto results = engine()->results();
    // The log wording tells the two outcomes apart: "ignored" when no id could be read and nobody
    // is answered, "refused" when the page gets an ERROR.
    if (c.answer.empty()) {
      EXPECT_TRUE(results.empty());
      EXPECT_NE(log.text().find("ERROR: ignored a page call: "), std::string::npos) << log.text();
      continue;
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].callbackId, c.name == "escapes in the id" ? "Ec\"ho1" : "Echo1");
    EXPECT_EQ(results[0].status, "ERROR");
    EXPECT_FALSE(results[0].keepCallback);
    // Stops here if the message is missing or not text, since the next line dereferences both.
    ASSERT_TRUE(results[0].message && results[0].message->asString());
    // Compares only the beginning, so a case can leave out the parser's own detail, as the one cut
    // short does.
    EXPECT_EQ(results[0].message->asString()->substr(0, c.answer.size()), c.answer);
    EXPECT_NE(log.text().find("ERROR: refused page call "), std::string::npos) << log.text();
  }
  EXPECT_EQ(EchoPlugin::made, 0);  // no message reached the plugin
}

// An answer goes to the page that made its call while that page is shown, also while the next one
// is on its way (the old page still runs until the new one comes in); once another page has taken
// its place, the answer has nowhere to go and is dropped with a line naming its call, though the
// new page numbers its calls as the old one did. The error page is a page like any other.
TEST_F(WebContainerTest, AnAnswerReachesOnlyThePageThatMadeItsCall) {
  // The start page comes from a server here because its replies can be held back, which keeps a
  // load under way for as long as the test needs.
  kuile::test::HttpPeer peer;
  peer.serve("/index.html", kuile::test::HttpReply::ok("<p>start</p>"));
  web.setStartPage(peer.url("/index.html"));
  start();
  // Gives the instance the container itself dispatches to, so calls made by the page show up in
  // its held list.
  auto echo = std::static_pointer_cast<EchoPlugin>(controller->getCommandInstance("Echo"));
  // Counts by id over everything recorded so far. As ids recur from page to page, a count of one
  // after the reload shows that the old page's answer did not slip in as well.
  auto answers = [&](const std::string& id) {
    const auto r = engine()->results();
    return std::count_if(r.begin(), r.end(), [&](const BridgeResult& b) { return b.callbackId == id; });
  };
  engine()->pageCall("Echo1", "Echo", "hold");
  MainQueue::runUntilIdle();

  // The next page is on its way (the server holds it): the page shown still calls and is answered.
  peer.holdReplies();
  // The replies are held before this load starts, or the new page could come in before the checks
  // on the old one.
  controller->viewDidLoad();
  ASSERT_TRUE(engine()->isLoading());
  engine()->pageCall("Echo2", "Echo", "hold");
  MainQueue::runUntilIdle();
  // Index 0 is Echo1, made before the reload began, and index 1 is Echo2, made during it. Both
  // belong to the first page.
  ASSERT_EQ(echo->held.size(), 2u);
  echo->answerHeld(0);
  // Pumps only until the answer is in. Waiting for the load to end would time out, as the server
  // still holds the reply.
  ASSERT_TRUE(MainQueue::runUntil([&] { return answers("Echo1") == 1; }, 10s));
  EXPECT_TRUE(engine()->isLoading());

  // In comes the new page: the old page's open call has nowhere to go.
  peer.releaseReplies();
  settle();
  {
    SystemLogCapture log;
    echo->answerHeld(1);
    MainQueue::runUntilIdle();
    EXPECT_EQ(answers("Echo2"), 0);
    EXPECT_NE(log.text().find("dropped the answer to page call Echo2 (OK): its page has been replaced\n"),
              std::string::npos)
        << log.text();
  }
  // The new page's calls, of the same ids, hear their own answers, the container's own among them.
  engine()->pageCall("Echo2", "Echo", "echo", {Json("again")});
  // Becomes index 2 of the held calls and stays open until the error page has replaced this one.
  engine()->pageCall("Echo3", "Echo", "hold");
  engine()->pageCall("Ghost1", "Ghost", "x");
  MainQueue::runUntilIdle();
  EXPECT_EQ(answers("Echo2"), 1);
  EXPECT_EQ(answers("Ghost1"), 1);

  // The error page takes the start page's place in turn, and its calls are answered.
  Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  controller->viewDidLoad();
  settle();
  ASSERT_EQ(engine()->currentUrl()->absoluteString(), web.fileUrl("error.html"));
  // Answers the second page's Echo3 after its page is gone, so its count must stay at zero.
  echo->answerHeld(2);
  engine()->pageCall("Echo4", "Echo", "echo", {Json("offline")});
  MainQueue::runUntilIdle();
  EXPECT_EQ(answers("Echo3"), 0);
  EXPECT_EQ(answers("Echo4"), 1);
}

TEST_F(WebContainerTest, AnOpenedUrlIsReplayedOnceAtTheNextFinishedLoad) {
  start();
  auto echo = std::static_pointer_cast<EchoPlugin>(controller->getCommandInstance("Echo"));
  // The quotes in the URL show that it is escaped when it is later written into a script.
  const Url url = *Url::parse("myapp://open?x=\"1\"");
  NotificationCenter::defaultCenter().post(kWebContainerPluginHandleOpenURLNotification, nullptr, url);
  // The plugin has the URL as soon as the post returns, with no pump in between. The controller
  // keeps it as well, but runs no script until a load finishes.
  EXPECT_EQ(echo->openedUrls, std::vector<std::string>{"myapp://open?x=\"1\""});
  EXPECT_EQ(controller->pendingOpenURL(), url);
  EXPECT_TRUE(engine()->evaluatedScripts().empty());

  controller->viewDidLoad();
  settle();
  controller->viewDidLoad();
  settle();
  // Two loads have finished but one script ran: the first replayed the URL and cleared it, and the
  // second found nothing pending.
  EXPECT_EQ(engine()->evaluatedScripts(), std::vector<std::string>{R"(handleOpenURL("myapp://open?x=\"1\"");)"});
  EXPECT_FALSE(controller->pendingOpenURL());
}

TEST_F(WebContainerTest, PageEventsFollowTheAppAndTerminationRemovesWhatTheAppMadeInTheTemporaryFolder) {
  start();
  auto echo = std::static_pointer_cast<EchoPlugin>(controller->getCommandInstance("Echo"));
  Application& app = Application::shared();
  app.launch();
  app.enterBackground();
  app.becomeActive();
  // Launching gives active, going to the background gives resign and then pause, and coming back
  // gives resume and then active.
  EXPECT_EQ(engine()->firedEvents(), (std::vector<std::string>{"active", "resign", "pause", "resume", "active"}));

  ASSERT_TRUE(ensureDirectory(AppFolders::tmp() / "sub"));
  ASSERT_TRUE(writeFileAtomically(AppFolders::tmp() / "sub" / "f", std::string_view("x")));
  ASSERT_TRUE(writeFileAtomically(AppFolders::tmp() / "authListCache.plist", std::string_view("x")));
  // Written with a plain stream rather than the platform's helpers, so it does not count as the
  // app's own. The temporary stream closes at the end of the statement, so the file is complete
  // before the app terminates.
  std::ofstream(AppFolders::tmp() / "notes.txt") << "the user's own";  // a home the user chose
  app.terminate();
  EXPECT_EQ(echo->terminated, 1);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(AppFolders::tmp())) left.push_back(e.path().filename());
  // Compares the whole listing, which shows that the folder sub went too and not just the file in
  // it. With a single name expected, the unspecified order of the directory iterator does not
  // matter.
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

}  // namespace
