/*
 * Runs the app delegate through the shared Application object and watches the effects: hook calls,
 * posted notifications, scripts evaluated in the page, and the page's address. launch() comes
 * first in each test, since it builds the delegate's window and view controller. Outside services
 * are replaced by recording functions in AppHooks, which must be set before the step that calls
 * them. Page loads finish later, so a reload is followed by settle() before anything is checked.
 */
#include "app/AGAppDelegate.h"

#include "app/MainViewController.h"
#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "tests/app/AppFixture.h"

namespace {
using namespace platform;

class AGAppDelegateTest : public kuile::test::AppFixture {};

TEST_F(AGAppDelegateTest, AColdLaunchRunsItsStepsInOrder) {
  std::vector<std::string> steps;
  // Both hooks are set before launch() because the launch itself calls them. They write to one
  // list, so the order between analytics and the share targets can be checked as well.
  AppHooks::shared().startAnalytics = [&](const std::string& key) {
    steps.push_back("analytics " + key);
    EXPECT_FALSE(SharePackage::shared().appKey());  // before the sharing package
  };
  AppHooks::shared().bindShareTarget = [&](SharePackage&, int type, const ShareTargetSettings&) {
    steps.push_back("bind " + std::to_string(type));
  };
  ASSERT_TRUE(launch());

  const AppSettings s = AppSettings::defaults();
  // Analytics comes first, then the targets in the order they are connected, which is not
  // numerical. The indexes used below follow this list: 0 is type 24, 1 is type 6 and so on to 4
  // for type 1.
  EXPECT_EQ(steps, (std::vector<std::string>{"analytics " + s.analyticsAppKey, "bind 24", "bind 6", "bind 23",
                                             "bind 22", "bind 1"}));
  SharePackage& share = SharePackage::shared();
  EXPECT_EQ(share.appKey(), s.shareAppKey);
  const auto& targets = share.connectedTargets();
  // Fatal because the checks that follow index up to 4.
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(targets[0].settings.appKey, s.messengerAppId);
  EXPECT_EQ(targets[0].settings.classes, (std::vector<std::string>{"JyApiInterface", "VornexOAuth"}));
  EXPECT_EQ(targets[1].settings.appSecret, s.messengerAppKey);
  EXPECT_TRUE(targets[1].allowWebAuthorize);
  EXPECT_EQ(targets[2].settings.appKey, s.chatAppId);
  EXPECT_EQ(targets[3].settings.appSecret, s.chatAppSecret);
  EXPECT_EQ(targets[3].settings.classes, std::vector<std::string>{"LmoApi"});
  EXPECT_EQ(targets[4].settings.redirectUri, s.microblogRedirectUri);
  // Type 6 at index 1 is the one target allowed to authorise through the web; the loop confirms
  // that the others are not.
  for (int i : {0, 2, 3, 4}) EXPECT_FALSE(targets[static_cast<std::size_t>(i)].allowWebAuthorize);

  ASSERT_TRUE(delegate->window);
  EXPECT_TRUE(delegate->window->isKeyWindow());
  EXPECT_FALSE(delegate->window->isHidden());
  EXPECT_TRUE(delegate->window->autoresizesSubviews());
  EXPECT_EQ(delegate->window->frame(), MainScreen::bounds());
  EXPECT_EQ(delegate->window->rootViewController(), delegate->viewController);
  EXPECT_TRUE(std::dynamic_pointer_cast<MainViewController>(delegate->viewController));
  // One load of the start page during launch. Each later reload raises this count, so a higher
  // value here would mean the page was started twice.
  EXPECT_EQ(delegate->viewController->baseViewDidLoadCount(), 1u);
  EXPECT_EQ(engine()->currentUrl()->absoluteString(), web.fileUrl("index.html"));

  // Made by the initialiser.
  EXPECT_TRUE(delegate->viewDelegate());
  EXPECT_EQ(HttpCookieStorage::shared().cookieAcceptPolicy(), HttpCookieAcceptPolicy::Always);
  auto cache = UrlCache::shared();
  // 8 MiB in memory and 32 MiB on disk: 8 and 32 times 1048576 bytes.
  EXPECT_EQ(cache->memoryCapacity(), 8388608u);
  EXPECT_EQ(cache->diskCapacity(), 33554432u);
  EXPECT_EQ(cache->diskFolder(), AppFolders::caches() / "nsurlcache");
  EXPECT_EQ(Application::shared().supportedInterfaceOrientations(delegate->window.get()), 2u);
}

TEST_F(AGAppDelegateTest, AnOpenedUrlReachesThePageNowAndAfterTheNextLoad) {
  launch();
  // Drops what the launch evaluated, so the lists below hold just the scripts caused by the opened
  // address.
  engine()->clearRecords();
  const Url url = *Url::parse("vornex1101234567://auth?state=\"x\"</script>");
  // The return value tells whether a share target took the address. The page is told in either
  // case, as the script check below shows.
  EXPECT_FALSE(Application::shared().openURL(url, "com.vornex.other", {}));  // no target took it
  // The address is placed inside a JavaScript string. Its quotes are escaped so that they do not
  // end the string, and the slash of the closing tag is escaped so that the text cannot end a
  // script element.
  const std::string script = R"(handleOpenURL("vornex1101234567://auth?state=\"x\"<\/script>");)";
  EXPECT_EQ(engine()->evaluatedScripts(), std::vector<std::string>{script});

  delegate->reloadIndexPage();
  settle();
  // The address was also kept for the next load, so the reload delivers it a second time, to a
  // page that has started afresh.
  EXPECT_EQ(engine()->evaluatedScripts(), std::vector<std::string>(2, script));
  delegate->reloadIndexPage();
  settle();
  // Still two: the kept address is used up by one load and is not repeated on the second reload.
  EXPECT_EQ(engine()->evaluatedScripts().size(), 2u);

  // The answer is the sharing package's; the older form asks only the package.
  SharePackage::shared().setUrlHandler(ShareTypeMessenger, [&](const Url&, auto& source, auto&, auto& chat) {
    // The handler gets a weak reference to the app delegate, so it has to be locked before it can
    // be compared.
    EXPECT_EQ(chat.lock(), delegate);
    return true;
  });
  EXPECT_TRUE(Application::shared().openURL(url, "com.vornex.other", {}));
  engine()->clearRecords();
  // The older entry point returns the package's answer too, but leaves the page alone, so no
  // script may appear after the records were cleared.
  EXPECT_TRUE(delegate->handleOpenURL(Application::shared(), url));
  EXPECT_TRUE(engine()->evaluatedScripts().empty());
}

TEST_F(AGAppDelegateTest, AMissingUrlIsRefusedWithNothingEvaluatedOrPosted) {
  launch();
  engine()->clearRecords();
  int posted = 0;
  auto token = NotificationCenter::defaultCenter().addObserver(kWebContainerPluginHandleOpenURLNotification, nullptr,
                                                               [&](const Notification&) { ++posted; });
  EXPECT_FALSE(Application::shared().openURL(std::nullopt, "com.vornex.other", {}));
  // Text that is not UTF-8 is not a URL, so it never reaches the page's script.
  EXPECT_FALSE(Application::shared().openURL(Url::parse("kuile:open?x=\xff\x27"), "com.vornex.other", {}));
  // The observer captures a local counter by reference and the centre is shared, so it is removed
  // before the test returns.
  NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(posted, 0);
  EXPECT_TRUE(engine()->evaluatedScripts().empty());
  // A refused address must not be kept either, or the next page load would deliver it.
  EXPECT_FALSE(delegate->viewController->pendingOpenURL());
}

TEST_F(AGAppDelegateTest, APushTokenIsPostedAsHexAndRegisteredTwice) {
  launch();
  std::vector<std::string> calls;
  std::function<void()> success, failure;
  AppHooks::Push& push = AppHooks::shared().push;
  // The text returned here stands for the device token in the log lines checked at the end, which
  // shows that the delegate uses the hook's answer there and not its own hex form.
  push.registerDevice = [&](const std::vector<uint8_t>& t) -> std::optional<std::string> {
    calls.push_back("register " + std::to_string(t.size()));
    return "kept";
  };
  push.setChannel = [&](const std::string& c) { calls.push_back("channel " + c); };
  push.setGameServer = [&](const std::string& g) { calls.push_back("server " + g); };
  // The callbacks are stored instead of being called, so the test can fire them after registration
  // has returned, as a service answering later would.
  push.registerDeviceWithCallbacks = [&](const std::vector<uint8_t>&, std::function<void()> ok,
                                         std::function<void()> err) {
    calls.push_back("register with callbacks");
    success = std::move(ok);
    failure = std::move(err);
  };
  std::string posted;
  auto token = NotificationCenter::defaultCenter().addObserver(
      kWebContainerRemoteNotification, nullptr,
      [&](const Notification& n) { posted = std::any_cast<std::string>(n.userInfo); });
  std::vector<uint8_t> deviceToken(32);
  // Starts a0, a9, b2, bb and wraps past 255: index 11 gives 259, stored as 03. Small bytes like
  // this one need their leading zero, or the text would fall short of 64 digits.
  for (std::size_t i = 0; i < deviceToken.size(); ++i) deviceToken[i] = static_cast<uint8_t>(i * 9 + 0xA0);

  SystemLogCapture log;
  Application::shared().registerDeviceToken(deviceToken);
  success();
  failure();
  NotificationCenter::defaultCenter().removeObserver(token);

  EXPECT_EQ(posted.size(), 64u);
  EXPECT_EQ(posted.substr(0, 8), "a0a9b2bb");
  EXPECT_EQ(posted.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The plain registration comes first, then the channel and the server, and the registration with
  // callbacks last, after both of those have been set.
  EXPECT_EQ(calls, (std::vector<std::string>{"register 32", "channel appstore", "server 掌上奎勒",
                                             "register with callbacks"}));
  EXPECT_EQ(log.text(),
            "deviceTokenStr is kept\n"
            "[YrkPush]register successBlock ,deviceToken: kept\n"
            "[YrkPush]register errorBlock\n");
}

TEST_F(AGAppDelegateTest, RoutesNotificationsFailuresAndMemoryWarnings) {
  launch();
  std::vector<std::string> seen;
  auto& center = NotificationCenter::defaultCenter();
  auto t1 = center.addObserver(kWebContainerLocalNotification, nullptr, [&](const Notification& n) {
    seen.push_back(*std::any_cast<LocalNotification>(n.userInfo).alertBody);
  });
  auto t2 = center.addObserver(kWebContainerRemoteNotificationError, nullptr,
                               [&](const Notification& n) { seen.push_back(std::any_cast<std::string>(n.userInfo)); });
  Application::shared().receiveLocalNotification(LocalNotification{"remember", {}});
  Application::shared().failToRegisterForRemoteNotifications("no entitlement");
  center.removeObserver(t1);
  center.removeObserver(t2);
  EXPECT_EQ(seen, (std::vector<std::string>{"remember", "no entitlement"}));

  const UrlRequest req(*Url::parse("http://h.test/x"));
  CachedUrlResponse c{UrlResponse(*req.url), {1, 2, 3}, std::chrono::system_clock::now()};
  c.response.statusCode = 200;
  UrlCache::shared()->storeCachedResponse(c, req);
  // Confirms that the response really was cached. Without this, its absence after the memory
  // warning would prove nothing.
  ASSERT_TRUE(UrlCache::shared()->cachedResponse(req));
  Application::shared().receiveMemoryWarning();
  EXPECT_FALSE(UrlCache::shared()->cachedResponse(req));
  // The warning clears the disk part of the cache too, not just the copies in memory.
  EXPECT_EQ(UrlCache::shared()->currentDiskUsage(), 0u);
}

TEST_F(AGAppDelegateTest, TheShellReloadsStartThePagesAgain) {
  launch();
  delegate->reloadErrorPage();
  settle();
  EXPECT_EQ(engine()->currentUrl()->absoluteString(), web.fileUrl("error.html"));
  delegate->reloadIndexPage();
  settle();
  EXPECT_EQ(engine()->currentUrl()->absoluteString(), web.fileUrl("index.html"));
  // One load from the launch and one for each of the two reloads.
  EXPECT_EQ(delegate->viewController->baseViewDidLoadCount(), 3u);
}

}  // namespace
