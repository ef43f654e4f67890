/*
 * Drives the chat bridge's public calls inside one process and plays the chat app by hand.
 * Outgoing calls are checked by the URL that lands in the chat app's inbox and by the record left
 * on the general pasteboard; incoming answers are fed to handleOpenURL, as a URL alone or as a URL
 * announcing a record, and caught by a Recorder. The registered app id, the awaited authorisation
 * state and the remembered conversation account live in the bridge between calls, so the order of
 * steps within a test matters, and the fixture resets the bridge around each test.
 */
#include "bridges/chat/LmoApi.h"

#include <fstream>

#include "bridges/chat/AppCommunicate.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/AppFolders.h"
#include "platform/urls/AppUrls.h"
#include "tests/bridges/chat/ChatFixture.h"

using namespace lumo;
using namespace chat_test;
using platform::Pasteboard;
using platform::PlistValue;
using platform::Url;

namespace {

constexpr const char* kAppId = "lm5c2e8a71d09f34b6";
constexpr const char* kChatBundle = "com.example.lumo";

// Dereferences the parse result without a check, so the text must be a URL that parses.
Url url(const std::string& text) { return *Url::parse(text); }

// Keeps what the bridge delivers. The delegate's callbacks hold a pointer to this Recorder, so it
// must stay in place and outlive every delegate made from it.
struct Recorder {
  std::vector<std::shared_ptr<BaseReq>> reqs;
  std::vector<std::shared_ptr<BaseResp>> resps;
  LmoApiDelegate delegate() {
    LmoApiDelegate d;
    d.onReq = [this](const std::shared_ptr<BaseReq>& r) { reqs.push_back(r); };
    d.onResp = [this](const std::shared_ptr<BaseResp>& r) { resps.push_back(r); };
    return d;
  }
};

class LmoApiTest : public ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    // Gives the chat app's schemes an owner. Without one, opening and sending fail, as the last
    // test shows after unregisterApp.
    ASSERT_TRUE(platform::AppUrls::registerSchemes(kChatBundle, {"lumo", "lumova"}));
  }
  // Taking the inbox empties it, so each call returns only the URLs that arrived since the one
  // before.
  static std::vector<std::string> chatInbox() {
    std::vector<std::string> out;
    for (auto& m : platform::AppUrls::takeInbox(kChatBundle)) out.push_back(m.url);
    return out;
  }
  // Gives nothing when the register board or the app's entry is absent. An entry that is present
  // must be a dictionary, since it is dereferenced unchecked.
  static std::optional<Dictionary> registration(const std::string& appId) {
    auto root = rootOf("lumo_register");
    if (!root || !root->contains(appId)) return std::nullopt;
    return *root->at(appId).dictionary();
  }
  static std::string textAt(const Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second.string() ? *it->second.string() : "<none>";
  }
  // A record from the chat app for us, as it writes them (by hand, not through our codec).
  static void chatWrites(Dictionary record) { putRoot("-", {{kAppId, PlistValue(std::move(record))}}); }
};

TEST_F(LmoApiTest, RegistrationTable) {
  // Holds the wall clock still, so the launch times written into the entry can be compared
  // exactly.
  platform::ScopedManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  // An entry of another app is there first; the end of the test checks that our registrations did
  // not replace the whole table.
  putRoot("lumo_register", {{"other", PlistValue(Dictionary{{"appID", PlistValue("other")}})}});

  EXPECT_FALSE(LmoApi::registerApp(std::nullopt));
  EXPECT_FALSE(LmoApi::registeredAppId());
  EXPECT_FALSE(registration(kAppId));

  // 1024 characters is the longest description that is kept. With 1025, further down, registration
  // still succeeds but the entry has no description.
  ASSERT_TRUE(LmoApi::registerApp(std::string(kAppId), std::string(1024, 'd')));
  EXPECT_EQ(LmoApi::registeredAppId(), kAppId);
  auto first = registration(kAppId);
  ASSERT_TRUE(first);
  EXPECT_EQ(textAt(*first, "appID"), kAppId);
  EXPECT_EQ(textAt(*first, "appIdentifier"), "com.vornex.tolvadex");
  EXPECT_EQ(textAt(*first, "appName"), "掌上奎勒");
  EXPECT_EQ(textAt(*first, "firstLaunchTime"), "1700000000");
  EXPECT_EQ(textAt(*first, "laststLaunchTime"), "1700000000");
  EXPECT_EQ(textAt(*first, "appDescriptionSDK"), std::string(1024, 'd'));
  EXPECT_TRUE(Pasteboard::pasteboardWithName("lumo_register", false)->isPersistent());

  // 100 seconds later, a second registration must keep the first launch time and move only the
  // last one.
  clock.clock().setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1700000100)));
  ASSERT_TRUE(LmoApi::registerApp(std::string(kAppId)));
  auto second = registration(kAppId);
  EXPECT_EQ(textAt(*second, "firstLaunchTime"), "1700000000");
  EXPECT_EQ(textAt(*second, "laststLaunchTime"), "1700000100");
  EXPECT_EQ(textAt(*second, "appDescriptionSDK"), "<none>");  // not carried over

  EXPECT_TRUE(LmoApi::registerApp(std::string(kAppId), std::string(1025, 'd')));
  EXPECT_EQ(textAt(*registration(kAppId), "appDescriptionSDK"), "<none>");
  EXPECT_TRUE(registration("other"));  // another app's entry stays
}

TEST_F(LmoApiTest, IconChoiceByScreenAndIconBytesInTheEntry) {
  // An absent files list and an empty one are different cases: with no list the single file name
  // is used, while an empty list gives a default name.
  struct Case {
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> file;
    double scale;
    const char* expected;
  };
  // Only a scale of exactly 2 asks for an @2x name, so scale 3 with an empty list gives Icon.png.
  // At scale 1 with nothing but @2x names, the last in the list is expected.
  const std::vector<Case> cases = {
      {std::vector<std::string>{"Icon.png", "Icon@2x.png"}, std::nullopt, 2.0, "Icon@2x.png"},
      {std::vector<std::string>{"Icon.png", "Icon@2x.png"}, std::nullopt, 1.0, "Icon.png"},
      {std::vector<std::string>{"a@2x.png", "b@2x.png"}, std::nullopt, 1.0, "b@2x.png"},
      {std::vector<std::string>{}, std::nullopt, 2.0, "Icon@2x.png"},
      {std::vector<std::string>{}, std::nullopt, 3.0, "Icon.png"},
      {std::nullopt, std::string("Single.png"), 2.0, "Single.png"},
      {std::nullopt, std::nullopt, 1.0, "Icon.png"},
  };
  const auto folder = home_.root() / "bundle";
  EXPECT_TRUE(platform::ensureDirectory(folder));
  platform::AppResources::setResourcePath(folder);
  for (const auto& c : cases) {
    auto info = platform::BundleInfo::defaults();
    info.iconFiles = c.files;
    info.iconFile = c.file;
    platform::Bundle::setMain(info);
    // Also resets the cached screen test; otherwise the first row's scale would decide the later
    // rows.
    useSystem("9.0", c.scale);
    EXPECT_EQ(LrzApiRegister::getIconString(), folder.string() + "/" + c.expected) << c.expected << " " << c.scale;
  }

  // The chosen file's bytes, else "Icon.png" beside it, else no icon.
  auto info = platform::BundleInfo::defaults();
  platform::Bundle::setMain(info);
  useSystem("9.0", 2.0);
  auto entry = LrzApiRegister::buildAppDictionary(std::string(kAppId), std::nullopt);
  EXPECT_FALSE(entry->contains("appIcon"));
  // The plain icon is written first, while the @2x file does not exist, to reach the fallback. The
  // temporary stream closes at the end of the statement, so the bytes are in the file before it is
  // read.
  std::ofstream(folder / "Icon.png") << "one";
  EXPECT_EQ(LrzApiRegister::buildAppDictionary(std::string(kAppId), std::nullopt)->at("appIcon"),
            PlistValue(PlistValue::Data{'o', 'n', 'e'}));
  std::ofstream(folder / "Icon@2x.png") << "two";
  EXPECT_EQ(LrzApiRegister::buildAppDictionary(std::string(kAppId), std::nullopt)->at("appIcon"),
            PlistValue(PlistValue::Data{'t', 'w', 'o'}));
}

// The chat app's schemes are registered by SetUp, so these failures come from the absent app id
// and not from an absent chat app.
TEST_F(LmoApiTest, BeforeRegistrationEverythingThatNeedsTheAppIdFails) {
  SendAuthReq auth;
  auth.scope = "s";
  SendMessageToLmoReq text;
  text.bText = true;
  text.text = "t";
  EXPECT_FALSE(LmoApi::isLmoAppInstalled());
  EXPECT_FALSE(LmoApi::openLmoApp());
  EXPECT_FALSE(LmoApi::sendReq(&text));
  EXPECT_FALSE(LmoApi::auth(&auth));
  Recorder r;
  auto d = r.delegate();
  EXPECT_FALSE(LmoApi::handleOpenURL(url(std::string(kAppId) + "://oauth?code=1&state="), &d));
  EXPECT_TRUE(chatInbox().empty());
  // Needs no app id, only an owner for the chat app's scheme, hence true here while
  // isLmoAppInstalled is false.
  EXPECT_TRUE(LmoApi::isLmoAppSupportApi());
  EXPECT_EQ(LmoApi::getApiVersion(), "1.4.3");
  EXPECT_FALSE(LmoApi::getLmoAppInstallUrl().empty());
}

TEST_F(LmoApiTest, QueryParameters) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(LmoApi::parseURLParams(std::nullopt), Map{});
  EXPECT_EQ(LmoApi::parseURLParams(std::string("")), Map{});
  // Each pair splits at its first "=", so "code=YWJj==" keeps the padding in its value, and the
  // trailing "&" adds no entry.
  EXPECT_EQ(LmoApi::parseURLParams(std::string("code=YWJj==&state=s&")), (Map{{"code", "YWJj=="}, {"state", "s"}}));
  // The later of two equal keys wins, a part without "=" is dropped, and percent escapes are left
  // undecoded.
  EXPECT_EQ(LmoApi::parseURLParams(std::string("a=1&a=2&flag&b=%20")), (Map{{"a", "2"}, {"b", "%20"}}));
  // An empty key or an empty value still makes an entry, as long as the "=" is there.
  EXPECT_EQ(LmoApi::parseURLParams(std::string("=v&k=")), (Map{{"", "v"}, {"k", ""}}));
}

TEST_F(LmoApiTest, AuthorisationAnswersCountOnlyForTheStateWeSent) {
  // From version 7 the request travels in the URL alone, so the inbox shows the whole of it.
  useSystem("7.0");
  ASSERT_TRUE(LmoApi::registerApp(std::string(kAppId)));
  SendAuthReq req;
  req.scope = "snsapi_userinfo";
  // The space and the "&" must be escaped, or the state would end early in the query; it is sent
  // as st%201%26.
  req.state = "st 1&";
  ASSERT_TRUE(LmoApi::auth(&req));
  EXPECT_EQ(chatInbox(), std::vector<std::string>{"lumova://app/" + std::string(kAppId) +
                                                  "/auth/?scope=snsapi_userinfo&state=st%201%26"});
  const std::string base = std::string(kAppId) + "://oauth?";
  Recorder r;
  auto d = r.delegate();
  // Not our state, or no code at all.
  for (const char* query : {"code=forged&state=other", "code=forged", "code=forged&state=st%201", "state=x"}) {
    r.resps.clear();
    ASSERT_TRUE(LmoApi::handleOpenURL(url(base + query), &d)) << query;
    ASSERT_EQ(r.resps.size(), 1u) << query;
    EXPECT_EQ(r.resps[0]->errCode, -1) << query;
    EXPECT_FALSE(std::dynamic_pointer_cast<SendAuthResp>(r.resps[0])->code) << query;
  }

  // The answer with our state: its code, padding kept. Then the same answer again is stale.
  req.state = "s";
  // Asking again makes "s" the awaited state in place of "st 1&".
  ASSERT_TRUE(LmoApi::auth(&req));
  ASSERT_TRUE(LmoApi::handleOpenURL(url(base + "code=YWJj==&state=s&lang=en&country=US&reason=ok"), &d));
  auto ok = std::dynamic_pointer_cast<SendAuthResp>(r.resps.back());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->errCode, 0);
  EXPECT_EQ(ok->code, "YWJj==");
  EXPECT_EQ(ok->state, "s");
  EXPECT_EQ(ok->lang, "en");
  EXPECT_EQ(ok->country, "US");
  EXPECT_EQ(ok->errStr, "ok");
  ASSERT_TRUE(LmoApi::handleOpenURL(url(base + "code=YWJj==&state=s"), &d));
  EXPECT_EQ(r.resps.back()->errCode, -1);

  // The earlier answer used up its state, so a new request is needed before the refusal can match.
  ASSERT_TRUE(LmoApi::auth(&req));
  // The word authdeny in place of a code means refusal: it becomes error -4 and is not handed on
  // as a code.
  ASSERT_TRUE(LmoApi::handleOpenURL(url(base + "code=authdeny&state=s"), &d));
  auto deny = std::dynamic_pointer_cast<SendAuthResp>(r.resps.back());
  EXPECT_EQ(deny->errCode, -4);
  EXPECT_FALSE(deny->code);
  EXPECT_EQ(deny->state, "s");

  // A receiver without onResp: taken, nothing delivered. No receiver at all: not taken.
  const size_t before = r.resps.size();
  LmoApiDelegate reqOnly;
  reqOnly.onReq = [](const std::shared_ptr<BaseReq>&) {};
  EXPECT_TRUE(LmoApi::handleOpenURL(url(base + "code=1&state=s"), &reqOnly));
  EXPECT_FALSE(LmoApi::handleOpenURL(url(base + "code=1&state=s"), nullptr));
  EXPECT_EQ(r.resps.size(), before);

  // Scope is required from version 7; the URL form is not used below it.
  SendAuthReq noScope;
  EXPECT_FALSE(LmoApi::auth(&noScope));
  EXPECT_FALSE(LmoApi::auth(nullptr));
  chatInbox();
}

TEST_F(LmoApiTest, PaymentRequestsAndAnswers) {
  ASSERT_TRUE(LmoApi::registerApp(std::string(kAppId)));
  PayReq pay;
  pay.nonceStr = "n/1";
  pay.package = "Sign=WXPay";
  pay.partnerId = "p";
  pay.prepayId = "pp";
  // Above the signed 32-bit maximum; the URL must show it as 4000000000 and not as a negative
  // number.
  pay.timeStamp = 4000000000u;
  pay.sign = "s+";
  EXPECT_FALSE(LmoApi::sendReq(&pay));  // only safeSendReq carries payments
  ASSERT_TRUE(LmoApi::safeSendReq(&pay));
  // The "/", "=" and "+" inside values are escaped as %2F, %3D and %2B, so they cannot be read as
  // part of the query's own syntax.
  EXPECT_EQ(chatInbox(), std::vector<std::string>{
                             "lumova://app/" + std::string(kAppId) +
                             "/pay/?nonceStr=n%2F1&package=Sign%3DWXPay&partnerId=p&prepayId=pp&timeStamp=4000000000"
                             "&sign=s%2B&signType=SHA1"});
  // An empty required field stops the payment before any URL is sent, which the empty inbox
  // confirms.
  pay.nonceStr = "";
  EXPECT_FALSE(LmoApi::pay(&pay));
  EXPECT_TRUE(chatInbox().empty());
  SendMessageToLmoReq share;
  share.bText = true;
  share.text = "t";
  // The split holds the other way too: safeSendReq refuses a share.
  EXPECT_FALSE(LmoApi::safeSendReq(&share));

  Recorder r;
  auto d = r.delegate();
  const std::string base = std::string(kAppId) + "://pay/";
  struct Case {
    std::string query;
    int32_t errCode;
  };
  // A ret that is absent, not a number or beyond 32 bits, such as 99999999999, is reported as -1.
  // The answer is still delivered with its returnKey.
  for (const Case& c :
       {Case{"?ret=-2&returnKey=k&notifyStr=n", -2}, Case{"?ret=0&returnKey=k", 0}, Case{"?returnKey=k", -1},
        Case{"?ret=abc&returnKey=k", -1}, Case{"?ret=99999999999&returnKey=k", -1}}) {
    ASSERT_TRUE(LmoApi::handleOpenURL(url(base + c.query), &d)) << c.query;
    auto resp = std::dynamic_pointer_cast<PayResp>(r.resps.back());
    ASSERT_TRUE(resp) << c.query;
    EXPECT_EQ(resp->errCode, c.errCode) << c.query;
    EXPECT_EQ(resp->returnKey, "k") << c.query;
  }
  // The bare prefix is not a payment answer; with no record waiting it is not taken.
  const size_t before = r.resps.size();
  EXPECT_FALSE(LmoApi::handleOpenURL(url(base), &d));
  EXPECT_EQ(r.resps.size(), before);
}

TEST_F(LmoApiTest, RecordsFromTheChatAppByCommand) {
  useSystem("7.0");
  ASSERT_TRUE(LmoApi::registerApp(std::string(kAppId)));
  Recorder r;
  auto d = r.delegate();
  // This URL carries no content. It tells the bridge to look for a record under our app id on the
  // general pasteboard, so each use below first writes one.
  const Url announce = url(std::string(kAppId) + "://platformId=lumo");

  // The result is a text in the record and reaches the receiver as the number -2. The account is
  // remembered by the bridge.
  chatWrites({{"command", PlistValue("2020")}, {"result", PlistValue("-2")}, {"account", PlistValue("conv1")}});
  ASSERT_TRUE(LmoApi::handleOpenURL(announce, &d));
  ASSERT_EQ(r.resps.size(), 1u);
  EXPECT_EQ(r.resps[0]->errCode, -2);
  EXPECT_EQ(LmoApi::conversationAccount(), "conv1");

  // This command is taken but reaches neither callback; the counts checked below stay as they
  // were.
  chatWrites({{"command", PlistValue("1070")}});
  EXPECT_TRUE(LmoApi::handleOpenURL(announce, &d));
  chatWrites({{"command", PlistValue("1010")}, {"objectType", PlistValue("5")}, {"mediaUrl", PlistValue("u")}});
  EXPECT_FALSE(LmoApi::handleOpenURL(announce, &d));
  EXPECT_FALSE(LmoApi::conversationAccount());        // each record replaces the remembered account
  EXPECT_FALSE(LmoApi::handleOpenURL(announce, &d));  // nothing waiting
  EXPECT_FALSE(LmoApi::handleOpenURL(url("other://x"), &d));
  EXPECT_EQ(r.resps.size(), 1u);
  EXPECT_TRUE(r.reqs.empty());

  // The chat app asks for content; our answer names its conversation and goes back as an answer.
  chatWrites({{"command", PlistValue("2000")}, {"account", PlistValue("conv2")}, {"language", PlistValue("zh")}});
  // The request also leaves conv2 as the remembered account, which the answer further down picks
  // up.
  ASSERT_TRUE(LmoApi::handleOpenURL(announce, &d));
  ASSERT_EQ(r.reqs.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<GetMessageFromLmoReq>(r.reqs[0])->lang, "zh");
  GetMessageFromLmoResp answer;
  answer.bText = true;
  answer.text = "here";
  answer.errCode = 0;
  ASSERT_TRUE(LmoApi::sendResp(&answer));
  EXPECT_EQ(chatInbox(), std::vector<std::string>{"lumova://app/" + std::string(kAppId) + "/sendresp/?"});
  // Our answer lies under the same app id on the same general pasteboard as the chat app's
  // records, so it has to be read before chatWrites replaces it.
  auto record = *rootOf("-")->at(kAppId).dictionary();
  EXPECT_EQ(textAt(record, "account"), "conv2");
  EXPECT_EQ(textAt(record, "returnFromApp"), "1");
  EXPECT_EQ(textAt(record, "result"), "0");
  EXPECT_EQ(textAt(record, "title"), "here");
  // Sending the answer uses up the remembered account, so a later message does not go to that
  // conversation by mistake.
  EXPECT_FALSE(LmoApi::conversationAccount());

  chatWrites({{"command", PlistValue("2040")}, {"messageExt", PlistValue("ext")}});
  LmoApiDelegate none;
  EXPECT_TRUE(LmoApi::handleOpenURL(announce, &none));  // no onReq: taken, nothing delivered
  EXPECT_EQ(r.reqs.size(), 1u);
}

TEST_F(LmoApiTest, InstalledAndOpenFollowTheSchemeRegistry) {
  ASSERT_TRUE(LmoApi::registerApp(std::string(kAppId)));
  EXPECT_TRUE(LmoApi::isLmoAppInstalled());
  EXPECT_TRUE(LmoApi::openLmoApp());
  EXPECT_EQ(chatInbox(), std::vector<std::string>{"lumova://app/" + std::string(kAppId) + "/"});
  // From here no app owns the chat schemes. The app id is still registered, so the failures below
  // come from the schemes alone.
  ASSERT_TRUE(platform::AppUrls::unregisterApp(kChatBundle));
  EXPECT_FALSE(LmoApi::isLmoAppInstalled());
  EXPECT_FALSE(LmoApi::isLmoAppSupportApi());
  EXPECT_FALSE(LmoApi::openLmoApp());
  // A send whose URL nobody opens fails and leaves its record behind.
  SendMessageToLmoReq share;
  share.bText = true;
  share.text = "t";
  EXPECT_FALSE(LmoApi::sendReq(&share));
  // The record alone is no sign that a send succeeded; only the returned value is.
  EXPECT_TRUE(rootOf("-")->contains(kAppId));
  EXPECT_FALSE(LmoApi::sendReq(nullptr));
  EXPECT_FALSE(LmoApi::packReq(nullptr));
}

}  // namespace
