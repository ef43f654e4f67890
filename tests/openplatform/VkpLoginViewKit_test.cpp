// The login view kit's navigation watch and the browser's answer, driven through the kit's own
// delegate methods and the headless web view.
#include "openplatform/VkpLoginViewKit.h"

#include <gtest/gtest.h>

#include "openplatform/net/OpenPlatformSettings.h"
#include "openplatform/net/VkpApiTool.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/ui/Window.h"
#include "platform/urls/AppUrls.h"
#include "platform/web/HeadlessWebView.h"
#include "tests/support/TempHome.h"

namespace openplatform {
namespace {

using platform::MainQueue;
using platform::UrlRequest;
using namespace std::chrono_literals;

// Kept as a std::string because the tests join it with + into the scheme of the callback and
// cancel URLs.
const std::string kAppId = std::string(platform::BundleInfo::kOpenPlatformAppId);

// Turns each outcome into one short string, so that a test can compare the whole sequence at once.
// Serial 7 gives "ok:7" on success, and a missing serial shows as "-".
struct Reports : VkpLoginViewDelegate {
  std::vector<std::string> events;
  void loginViewKitDidSucceedLogin(VkpLoginViewKit&, const std::optional<std::string>& serial) override {
    events.push_back("ok:" + serial.value_or("-"));
  }
  void loginViewKitDidFail(VkpLoginViewKit&, const std::optional<platform::UrlError>& error,
                           const std::optional<std::string>& serial) override {
    // Cancellation and failure arrive through the same method; only the presence of an error tells
    // them apart.
    events.push_back(std::string(error ? "fail:" : "cancel:") + serial.value_or("-"));
  }
};

// A page that never reaches the network: loads are only offered to the delegate.
class QuietWebView : public platform::HeadlessWebView {
 public:
  using HeadlessWebView::HeadlessWebView;
  // The delegate's verdict is dropped, since nothing would be loaded either way. The call still
  // matters: it lets the kit see its own opening load, which the load counter includes.
  void loadRequest(const UrlRequest& request) override {
    if (auto d = delegate(); d && d->shouldStartLoadWithRequest)
      d->shouldStartLoadWithRequest(*this, request, platform::WebNavigationType::Other);
  }
};

// The tests reach the kit by two roads: navigate() plays a page load inside the kit's window,
// while browserKey() and browserAnswer() play the trip through an outside browser. SetUp creates
// the kit without opening it, so each test decides how it starts.
class LoginKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::resetForTesting();
    // Installed before the kit is created, so that the kit's web view comes from this factory.
    platform::WebView::setFactory([](platform::Rect f) { return std::make_shared<QuietWebView>(f); });
    platform::Window::resetForTesting();
    OpenPlatformSettings s;
    s.mobileApiHost = "http://127.0.0.1:9";
    OpenPlatformSettings::set(s);
    kit = VkpLoginViewKit::create(kAppId, std::nullopt, {"get_user_info"}, reports);
    // The browser's answers must carry this serial, and it is the suffix of the recorded events.
    kit->setSerial(std::string("7"));
  }
  void TearDown() override {
    // The kit goes first and the queue is drained next, so work it left behind runs while the web
    // view factory and the settings are still in place.
    kit.reset();
    MainQueue::runUntilIdle();
    platform::Device::setOverridesForTesting({});
    platform::WebView::setFactory(nullptr);
    OpenPlatformSettings::resetForTesting();
    MainQueue::resetForTesting();
  }
  bool navigate(const std::string& url) {
    // True lets the load go on; false means the kit kept it from loading. The parse result is
    // dereferenced unchecked, so the address must be a valid one.
    return kit->webViewKitShouldStartLoad(*kit, UrlRequest(*platform::Url::parse(url)),
                                          platform::WebNavigationType::Other);
  }
  std::shared_ptr<platform::HeadlessWebView> web() {
    return std::static_pointer_cast<platform::HeadlessWebView>(kit->webViewController()->webView());
  }
  // Opens the browser road and returns the key the browser was given.
  std::string browserKey() {
    // A pretend browser claims the scheme, so the address the kit opens lands in an inbox the test
    // can read.
    EXPECT_TRUE(platform::AppUrls::registerSchemes("com.example.browser", {"dizarazeza"}));
    EXPECT_TRUE(kit->openWithSafari());
    auto got = platform::AppUrls::takeInbox("com.example.browser");
    if (got.empty()) return "";
    const std::string& u = got.front().url;
    // "token_key=" has 10 characters, so the offset lands on the first character of the value. For
    // "token_key=AB&x=1" the result is "AB"; if no "&" follows, substr takes the rest of the
    // string.
    const size_t at = u.find("token_key=") + 10;
    return u.substr(at, u.find('&', at) - at);
  }
  bool browserAnswer(const std::string& fragment) {
    return kit->handleOpenURL(
        *platform::Url::parse("vornex" + kAppId + "://" + VkpLoginViewKit::callbackHost() + "/a#" + fragment));
  }

  kuile::test::TempHome home;
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::shared_ptr<VkpLoginViewKit> kit;
};

TEST_F(LoginKitTest, RedirectWithTokenInFragmentOrQuery) {
  for (const char* sep : {"#", "?"}) {
    kit->open();
    EXPECT_FALSE(navigate(std::string("auth://vornex.example") + sep +
                          "access_token=T&openid=O&expires_in=7776000&encrytoken=E&state=test&auth_time=1&x=y"));
    EXPECT_EQ(kit->accessToken(), "T");
    EXPECT_EQ(kit->openId(), "O");
    EXPECT_EQ(kit->encryToken(), "E");
    // Only the pair the kit has no field for is left over; the six known names, state and
    // auth_time among them, are not passed on.
    EXPECT_EQ(kit->passData(), (std::map<std::string, std::string>{{"x", "y"}}));
    // 7776000 seconds divided by 86400 make 90 days. The tolerance of 0.01 day is 864 seconds,
    // ample for the time the test itself takes.
    const double days =
        std::chrono::duration<double>(*kit->expirationDate() - std::chrono::system_clock::now()).count() / 86400;
    EXPECT_NEAR(days, 90, 0.01);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !kit->isShown(); }, 10s));
    kit->cleanUp();
  }
  EXPECT_EQ(reports->events, (std::vector<std::string>{"ok:7", "ok:7"}));
}

// Another page in the kit's window forgets the last answer and keeps watching it itself.
TEST_F(LoginKitTest, OtherPageDropsTheLastAnswer) {
  kit->openWithAppId(kAppId, std::nullopt, {"get_user_info"}, reports);
  // A finished login comes first, so that there is a token, an open id and an expiry to forget.
  EXPECT_FALSE(navigate("auth://vornex.example#access_token=T&openid=O&expires_in=60"));
  ASSERT_TRUE(MainQueue::runUntil([&] { return !kit->isShown(); }, 10s));
  kit->openWithUrl("https://vornex.example/other", "other", {});
  EXPECT_TRUE(kit->isShown());
  EXPECT_EQ(kit->requestUrl(), "https://vornex.example/other");
  EXPECT_FALSE(kit->accessToken());
  EXPECT_FALSE(kit->openId());
  EXPECT_FALSE(kit->expirationDate());
  // The cast gives both sides the same pointer type and points at the delegate part of the kit,
  // which need not share the kit's own address.
  EXPECT_EQ(kit->delegate().get(), static_cast<VkpWebViewKitDelegate*>(kit.get()));
}

TEST_F(LoginKitTest, SelfReloadingPageIsCutAtTheLimit) {
  kit->open();
  const std::string page = kit->requestUrl();
  EXPECT_EQ(kit->loginCount(), 1u);  // the opening load counts
  // Opening has used one load, so kLoadLimit - 1 more are allowed. With a limit of 3 that means
  // two reloads pass, the next is refused and sets the count back to 0, and the one after it
  // passes again.
  for (unsigned i = 1; i < VkpLoginViewKit::kLoadLimit; ++i) ASSERT_TRUE(navigate(page)) << i;
  EXPECT_FALSE(navigate(page));
  EXPECT_EQ(kit->loginCount(), 0u);
  EXPECT_TRUE(navigate(page));
  EXPECT_TRUE(navigate("http://127.0.0.1:9/other-page"));
}

TEST_F(LoginKitTest, CancelUrlReportsACancellation) {
  kit->open();
  EXPECT_FALSE(navigate("vornex" + kAppId + "://cancel"));
  ASSERT_TRUE(MainQueue::runUntil([&] { return !kit->isShown(); }, 10s));
  EXPECT_EQ(reports->events, std::vector<std::string>{"cancel:7"});
}

TEST_F(LoginKitTest, BrowserAnswerIsCheckedBeforeUse) {
  kit->open();
  const std::string key = browserKey();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(kit->pendingBrowserLogins(), 1u);
  // The answer carries the token scrambled with the key the browser was given; the kit must use
  // that same key to get TOKEN-9 back.
  const std::string scrambled = *VkpApiTool::encryAccessToken(std::string("TOKEN-9"), key);
  // Unknown serial: refused, nothing runs.
  EXPECT_FALSE(browserAnswer("access_token=" + scrambled + "&serial=8&expires_in=60&cb=evil"));
  // "cb" that is more than an identifier path: the answer is used, the script is not run.
  EXPECT_TRUE(browserAnswer("access_token=" + scrambled + "&serial=7&expires_in=60&openid=O&cb=x)%3Bevil(1"));
  // The queue is drained before the scripts are checked, so one that had merely been queued would
  // show up too. The callback in the accepted answer decodes to "x);evil(1", which is no
  // identifier path.
  MainQueue::runUntilIdle();
  EXPECT_EQ(kit->accessToken(), "TOKEN-9");
  EXPECT_EQ(reports->events, std::vector<std::string>{"ok:7"});
  for (const auto& s : web()->evaluatedScripts()) EXPECT_EQ(s.find("evil"), std::string::npos) << s;
  // The same answer again: the key was used once.
  EXPECT_FALSE(browserAnswer("access_token=" + scrambled + "&serial=7&expires_in=60"));
}

TEST_F(LoginKitTest, BrowserAnswerScriptRunsForAPlainCallback) {
  kit->open();
  ASSERT_FALSE(browserKey().empty());
  // The view is held before the answer arrives, so its scripts stay readable even if the kit lets
  // go of it.
  auto page = web();
  EXPECT_TRUE(browserAnswer("error=access_denied&serial=7&cb=page.auth.done"));
  MainQueue::runUntilIdle();
  ASSERT_FALSE(page->evaluatedScripts().empty());
  // rfind with position 0 looks only at the start, so 0 means "begins with". The callback is
  // called with an object literal.
  EXPECT_EQ(page->evaluatedScripts().back().rfind("page.auth.done({", 0), 0u);
  EXPECT_EQ(reports->events, std::vector<std::string>{"cancel:7"});
}

TEST_F(LoginKitTest, BrowserErrorsAndTokensWithoutExpiry) {
  struct Case {
    std::string pairs;
    std::string event;
  };
  // A bare access_denied, or an answer with no pairs beyond the serial, counts as the user backing
  // out. Another error name, or access_denied with an error_code of 100, is a failure.
  const Case cases[] = {{"error=access_denied", "cancel:7"},
                        {"", "cancel:7"},
                        {"error=access_denied&error_code=100", "fail:7"},
                        {"error=server_error", "fail:7"},
                        {"access_token=@@", "fail:7"}};  // a token that cannot be used is a failure, not a wait
  for (const auto& c : cases) {
    reports->events.clear();
    // Each case opens the browser again, because an answer uses up its key.
    ASSERT_FALSE(browserKey().empty());
    // With no pairs the separator is left out, so the fragment is "serial=7" and not "&serial=7".
    EXPECT_TRUE(browserAnswer(c.pairs + (c.pairs.empty() ? "" : "&") + "serial=7")) << c.pairs;
    EXPECT_EQ(reports->events, std::vector<std::string>{c.event}) << c.pairs;
  }
}

TEST_F(LoginKitTest, BothBrowsersOpenOnNewerSystems) {
  platform::DeviceOverrides o;
  // The override has to be in place before browserKey() opens the browser; TearDown clears it.
  o.systemVersion = "6.0";
  platform::Device::setOverridesForTesting(o);
  ASSERT_TRUE(platform::AppUrls::registerSchemes("com.example.oldbrowser", {"didezuvaza"}));
  ASSERT_FALSE(browserKey().empty());
  auto old = platform::AppUrls::takeInbox("com.example.oldbrowser");
  // One call to openWithSafari reaches both schemes: the key above came from one inbox, and the
  // same opening also left an address in this one.
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].url.rfind("didezuvaza://url=", 0), 0u);
  EXPECT_TRUE(kit->isUseSafari());
}

// Names are separated by single dots, and each begins with a letter, "_" or "$", with digits
// allowed after that. An empty part, as in "a..b" or "a.", is refused, as are brackets, spaces and
// semicolons.
TEST(LoginKitText, IdentifierPaths) {
  for (const char* ok : {"f", "a.b.c", "_$x1", "$"}) EXPECT_TRUE(VkpLoginViewKit::isPlainIdentifierPath(ok)) << ok;
  for (const char* bad : {"", "1a", "a..b", "a.", ".a", "a(b)", "a;b", "a b", "a[0]"}) {
    EXPECT_FALSE(VkpLoginViewKit::isPlainIdentifierPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace openplatform
