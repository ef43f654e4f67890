/*
 * Checks the web layer's helpers one at a time: escaping and query building, scheme lookup, device
 * facts, token scrambling, random keys, sequence numbers, host settings and the sliding of
 * windows. Expected strings are written out in full, so a change in order or escaping shows up at
 * once. Device, bundle, environment, window and random-source state is shared by the whole
 * process, so the tests that change it put it back at their end.
 */
#include "openplatform/net/VkpApiTool.h"

#include <gtest/gtest.h>

#include <set>

#include "openplatform/net/OpenPlatformSettings.h"
#include "openplatform/net/UrlEscaping.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"

namespace openplatform {
namespace {

TEST(UrlEscaping, EscapesOnceWithEachSet) {
  // Strict keeps letters, digits and "-", "_", "." and "~"; the other set leaves the apostrophe
  // and "@" as well. stringByEncodeUrl must agree with Strict, and unescaping the strict form must
  // give the input back.
  struct Case {
    const char* in;
    const char* strict;
    const char* query;  // the query tool's set
  } cases[] = {
      {"x y", "x%20y", "x%20y"},
      {"a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D",
       "%21%2A'%28%29%3B%3A@%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"%41", "%2541", "%2541"},  // an escape in the value is data, not decoded first
      {"%zz", "%25zz", "%25zz"},
      {"中’", "%E4%B8%AD%E2%80%99", "%E4%B8%AD%E2%80%99"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentEscape(c.in, EscapeSet::Strict), c.strict);
    EXPECT_EQ(percentEscape(c.in, EscapeSet::KeepApostropheAndAt), c.query);
    EXPECT_EQ(stringByEncodeUrl(c.in), c.strict);
    EXPECT_EQ(percentUnescape(c.strict), std::string(c.in));
  }
  // A lone FF byte is not UTF-8, so it has no escaped form; below, "%4" is an escape cut short.
  EXPECT_FALSE(percentEscape("\xff"));
  EXPECT_FALSE(percentUnescape("%4"));
  EXPECT_FALSE(percentUnescape("%ff"));  // not UTF-8 once decoded
}

TEST(VkpApiTool, GetURLWithParam) {
  EXPECT_EQ(VkpApiTool::GetURLWithParam("http://h/p", Params{{"a", "x y"}}), "http://h/p?a=x%20y");
  EXPECT_EQ(VkpApiTool::GetURLWithParam("http://h/p", Params{}), "http://h/p");
  EXPECT_FALSE(VkpApiTool::GetURLWithParam(std::nullopt, Params{{"a", "b"}}));
  // Keys as they are, insertion order, no look at an existing query.
  EXPECT_EQ(VkpApiTool::GetURLWithParam("http://h/p?z=1", Params{{"k k", "it's@"}, {"b", "1&2"}}),
            "http://h/p?z=1?k k=it's@&b=1%262");
  Params bad{{"a", "ok"}};
  // C3 opens a two-byte UTF-8 sequence whose second byte is missing, so the value cannot be
  // escaped and the key stays with an empty value. The binary "pic" is left out altogether, key
  // included.
  bad.set("bad", std::string("\xc3"));
  bad.set("pic", Bytes{1, 2});
  EXPECT_EQ(VkpApiTool::GetURLWithParam("u", bad), "u?a=ok&bad=");
}

TEST(VkpApiTool, SchemeRegistrationIsExact) {
  platform::BundleInfo info = platform::BundleInfo::defaults();
  // The match covers each scheme of a type, is case-sensitive and compares the whole name, so
  // neither "Vornex100" nor "vornex10" passes. The second type has no name and no schemes, which
  // the lookup must cope with.
  info.urlTypes = {{"vornex", {"vornex100", "other"}}, {std::nullopt, {}}};
  platform::Bundle::setMain(info);
  EXPECT_TRUE(VkpApiTool::isRegistSchemeInfoPlistFile("vornex100"));
  EXPECT_TRUE(VkpApiTool::isRegistSchemeInfoPlistFile("other"));
  EXPECT_FALSE(VkpApiTool::isRegistSchemeInfoPlistFile("Vornex100"));
  EXPECT_FALSE(VkpApiTool::isRegistSchemeInfoPlistFile("vornex10"));
  EXPECT_FALSE(VkpApiTool::isRegistSchemeInfoPlistFile(std::nullopt));
  platform::Bundle::resetForTesting();
}

TEST(VkpApiTool, SDKInfoAndSystemVersion) {
  platform::DeviceOverrides o;
  o.systemVersion = "7.0.4";
  o.machine = "iPhone6,1";
  platform::Device::setOverridesForTesting(o);
  const Params info = VkpApiTool::SDKInfo();
  std::vector<std::string> keys;
  for (const auto& [k, v] : info) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sdkv", "sdkp", "status_os", "status_machine", "status_version"}));
  EXPECT_EQ(*info.text("sdkv"), "2.3");
  EXPECT_EQ(*info.text("sdkp"), "i");
  EXPECT_EQ(*info.text("status_os"), "7.0.4");
  EXPECT_EQ(*info.text("status_machine"), "iPhone6,1");
  // status_version is the part before the first dot, while systemVersion() reads major and minor:
  // "6.1.3" gives "6" here and 6.1 there.
  EXPECT_EQ(*info.text("status_version"), "7");
  EXPECT_FLOAT_EQ(VkpApiTool::systemVersion(), 7.0f);
  o.machine = "";
  o.systemVersion = "6.1.3";
  platform::Device::setOverridesForTesting(o);
  EXPECT_EQ(VkpApiTool::VkpOSDKdeviceMachine(), "i386");
  EXPECT_EQ(*VkpApiTool::SDKInfo().text("status_version"), "6");
  EXPECT_FLOAT_EQ(VkpApiTool::systemVersion(), 6.1f);
  platform::Device::resetForTesting();
}

// Both keys are shorter than the longest token, so the key has to be reused along it. An empty
// token gives an empty string, which is still a result.
TEST(VkpApiTool, TokenScramblingRoundTrips) {
  for (const char* key : {"a7", "0123456789abcdef"}) {
    for (const char* token : {"", "T", "ACCESS_TOKEN_LONGER_THAN_ANY_KEY_0123456789", "中文token"}) {
      SCOPED_TRACE(std::string(key) + " / " + token);
      auto scrambled = VkpApiTool::encryAccessToken(std::string(token), key);
      ASSERT_TRUE(scrambled);
      EXPECT_EQ(scrambled->find_first_not_of("0123456789abcdef"), std::string::npos);
      // E4 is the first byte of the one token that is not plain ASCII. Its characters do not fit
      // two hex digits, so the length and round-trip checks are left out for it.
      if (std::string_view(token).find('\xe4') == std::string_view::npos) {  // byte-sized characters
        EXPECT_EQ(scrambled->size(), std::string_view(token).size() * 2);
        EXPECT_EQ(VkpApiTool::decodeAccessToken(*scrambled, key), token);
      }
    }
  }
  // 'A' ^ 'a' = 0x20 -> "20"; 'a' ^ 'a' = 0 -> "00".
  EXPECT_EQ(VkpApiTool::encryAccessToken(std::string("Aa"), "a"), "2000");
  // A byte at or above 0x80 becomes the character with that code.
  EXPECT_EQ(VkpApiTool::decodeAccessToken(std::string("e9"), "\x01"), "\xc3\xa8");
  // An odd number of digits, an empty key and a missing token give no result, while an empty token
  // decodes to an empty string.
  EXPECT_FALSE(VkpApiTool::decodeAccessToken(std::string("abc"), "k"));
  EXPECT_FALSE(VkpApiTool::decodeAccessToken(std::string("ab"), ""));
  EXPECT_FALSE(VkpApiTool::decodeAccessToken(std::nullopt, "k"));
  EXPECT_EQ(VkpApiTool::decodeAccessToken(std::string(""), "k"), "");
  EXPECT_FALSE(VkpApiTool::encryAccessToken(std::string("t"), ""));
}

TEST(VkpApiTool, HexPairValue) {
  // "ab" is 10 * 16 + 11 = 171. Text of one or three digits gives 0, so 0 alone does not tell a
  // bad input from "00".
  EXPECT_EQ(VkpApiTool::NSString16toNSNumber("ab"), 171);
  EXPECT_EQ(VkpApiTool::NSString16toNSNumber("AB"), 171);
  EXPECT_EQ(VkpApiTool::NSString16toNSNumber("0f"), 15);
  EXPECT_EQ(VkpApiTool::NSString16toNSNumber("a"), 0);
  EXPECT_EQ(VkpApiTool::NSString16toNSNumber("abc"), 0);
}

TEST(VkpApiTool, RandomKeyIsSixteenSecureHexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto k = VkpApiTool::random16Str();
    ASSERT_TRUE(k);
    ASSERT_EQ(k->size(), 16u);
    EXPECT_EQ(k->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*k);
  }
  // Sixteen hex digits hold 64 bits, so a repeat among 200 keys would point to a broken source and
  // not to chance.
  EXPECT_EQ(seen.size(), 200u);
  // With the random source failing there must be no key at all, not a weaker one. The switch is
  // process-wide, so it is turned off again below.
  platform::setSecureRandomFailureForTesting(true);
  EXPECT_FALSE(VkpApiTool::random16Str());
  platform::setSecureRandomFailureForTesting(false);
}

TEST(VkpApiTool, SeqCountsUp) {
  // The counter is shared and may have moved already, so the first value is the base for the
  // others.
  const auto a = std::stoul(VkpApiTool::seq());
  EXPECT_EQ(std::stoul(VkpApiTool::seq()), a + 1);
  EXPECT_EQ(std::stoul(VkpApiTool::seq()), a + 2);
}

TEST(UrlExtend, TrimAndQueryParsing) {
  EXPECT_EQ(trim(" \t\r\nabc d\n "), "abc d");
  EXPECT_EQ(trim(""), "");
  // Pieces that are not one key and one value are skipped: "c" has no "=", "=v" has no key,
  // "d=1=2" has two "=" and "f=%zz#" a bad escape. "e=" keeps its empty value, and the text after
  // the second "?" is not read.
  auto d = dictionaryByParseUrlFromSeparator("auth://x?a=1&b=%E4%B8%AD&c&=v&d=1=2&e=&f=%zz#?g=2", "?");
  EXPECT_EQ(d, (std::map<std::string, std::string>{{"a", "1"}, {"b", "中"}, {"e", ""}}));
  EXPECT_TRUE(dictionaryByParseUrlFromSeparator("no separator", "#").empty());
  EXPECT_EQ(dictionaryByParseUrlFromSeparator("x#k=v", "#"), (std::map<std::string, std::string>{{"k", "v"}}));
}

}  // namespace
}  // namespace openplatform

namespace openplatform {
namespace {

TEST(OpenPlatformSettings, HostsFromTheEnvironment) {
  ::setenv("KUILE_OPENPLATFORM_API_HOST", "https://api.test:8443/", 1);
  ::setenv("KUILE_OPENPLATFORM_CGI_HOST", "ftp://nope", 1);
  // Read while both variables are set; they are removed before the checks so that later tests do
  // not see them.
  const auto s = OpenPlatformSettings::fromEnvironment();
  ::unsetenv("KUILE_OPENPLATFORM_API_HOST");
  ::unsetenv("KUILE_OPENPLATFORM_CGI_HOST");
  // The trailing slash is dropped. The ftp address is refused and leaves the default, and the
  // report host, not set here, keeps its default too.
  EXPECT_EQ(s.mobileApiHost, "https://api.test:8443");
  EXPECT_EQ(s.connectCgiHost, OpenPlatformSettings{}.connectCgiHost);
  EXPECT_EQ(s.reportHost, OpenPlatformSettings{}.reportHost);
  EXPECT_DOUBLE_EQ(s.requestTimeoutSeconds, 60);
}

}  // namespace
}  // namespace openplatform

#include "platform/ui/ViewAnimation.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace openplatform {
namespace {

TEST(VkpApiTool, AppDefinePathIsTheResourceDictionary) {
  platform::BundleInfo info = platform::BundleInfo::defaults();
  platform::Bundle::setMain(info);
  EXPECT_FALSE(VkpApiTool::getAppDefinePath());
  // A value of the wrong type is treated like a missing key.
  info.otherKeys.insert_or_assign("vornexSDKResource", platform::PlistValue(std::string("not a dictionary")));
  platform::Bundle::setMain(info);
  EXPECT_FALSE(VkpApiTool::getAppDefinePath());
  info.otherKeys.insert_or_assign("vornexSDKResource",
                                  platform::PlistValue(platform::PlistValue::Dictionary{
                                      {"NavigationBar", platform::PlistValue(std::string("bar.png"))}}));
  platform::Bundle::setMain(info);
  auto resources = VkpApiTool::getAppDefinePath();
  ASSERT_TRUE(resources);
  ASSERT_TRUE(resources->count("NavigationBar"));
  EXPECT_EQ(*resources->at("NavigationBar").string(), "bar.png");
  platform::Bundle::resetForTesting();
}

// Lets a test choose the kind name a window reports, which is how the sliding code tells system
// windows from the app's own.
class NamedWindow : public platform::Window {
 public:
  NamedWindow(std::string kind, platform::Rect frame) : Window(frame), kind_(std::move(kind)) {}
  std::string kindName() const override { return kind_; }

 private:
  std::string kind_;
};

class WindowSliding : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Window::resetForTesting();
    platform::DeviceOverrides o;
    o.screen = platform::Screen{320, 568, 2};
    platform::Device::setOverridesForTesting(o);
  }
  void TearDown() override {
    platform::Window::resetForTesting();
    platform::Device::resetForTesting();
  }
  static std::shared_ptr<platform::Window> shown(std::string kind, platform::Rect frame) {
    auto w = std::make_shared<NamedWindow>(std::move(kind), frame);
    w->makeVisible();
    return w;
  }
};

TEST_F(WindowSliding, OutAndBackLeavesSystemAndListedWindowsAlone) {
  const auto screen = platform::Rect::make(0, 0, 320, 568);
  auto app = shown("Window", screen);
  auto kit = shown("Window", platform::Rect::make(10, 20, 100, 100));
  auto textEffects = shown("UITextEffectsWindow", screen);
  auto alert = shown("_UIAlertOverlayWindow", screen);
  auto normalizing = shown("_UIAlertNormalizingOverlayWindow", screen);
  EXPECT_EQ(platform::Window::applicationWindows().size(), 5u);

  // The listed kit window and the system kinds stay put, while the app window moves right by the
  // screen's width, from x 0 to 320.
  VkpApiTool::MoveAllWindowOutOfScreen({kit}, false);
  EXPECT_EQ(app->frame(), platform::Rect::make(320, 0, 320, 568));
  EXPECT_EQ(kit->frame(), platform::Rect::make(10, 20, 100, 100));
  for (const auto& w : {textEffects, alert, normalizing}) EXPECT_EQ(w->frame(), screen) << w->description();

  // Taken as a base, so that animations already running do not upset the count below.
  const auto running = platform::ViewAnimation::runningCount();
  VkpApiTool::MoveAllWindowIntoScreen({kit}, true);
  // The frame has its final value at once, though the animation is still running.
  EXPECT_EQ(app->frame(), screen);
  EXPECT_EQ(platform::ViewAnimation::runningCount(), running + 1);  // one 0.3 s block for the one window moved
}

TEST_F(WindowSliding, AnimationSetsTheFrameOnlyForIdZero) {
  auto w = shown("Window", platform::Rect::make(0, 0, 10, 10));
  VkpApiTool::MoveWindowAnimation(w, 1, platform::Rect::make(5, 5, 10, 10), 0.3, "slide", nullptr);
  EXPECT_EQ(w->frame(), platform::Rect::make(0, 0, 10, 10));
  VkpApiTool::MoveWindowAnimation(w, 0, platform::Rect::make(5, 5, 10, 10), 0.3, "slide", nullptr);
  EXPECT_EQ(w->frame(), platform::Rect::make(5, 5, 10, 10));
}

TEST_F(WindowSliding, TopViewControllerFollowsTheKeyWindow) {
  EXPECT_EQ(VkpApiTool::topViewController(nullptr), nullptr);
  auto window = std::make_shared<platform::Window>(platform::Rect::make(0, 0, 320, 568));
  auto root = std::make_shared<platform::ViewController>();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  // Without a window argument the key window is used, which makeKeyAndVisible has just set; before
  // that the answer was null.
  EXPECT_EQ(VkpApiTool::topViewController(nullptr), root);
  auto pushed = std::make_shared<platform::ViewController>();
  auto nav = platform::NavigationController::create(root);
  nav->pushViewController(pushed);
  window->setRootViewController(nav);
  // The search goes through the navigation controller to the controller pushed last, not to the
  // root or the navigation controller itself.
  EXPECT_EQ(VkpApiTool::topViewController(window), pushed);
}

}  // namespace
}  // namespace openplatform
