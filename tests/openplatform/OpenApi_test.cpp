// App-to-app single sign-on and the answers of the maker's apps, in one process: the messenger app
// is a bundle identifier whose inbox the test reads, its answer written here by hand.
#include "openplatform/OpenApi.h"

#include <gtest/gtest.h>

#include "openplatform/ConfigManager.h"
#include "openplatform/VornexOAuth.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/urls/AppUrls.h"
#include "tests/support/TempHome.h"

namespace openplatform {
namespace {

using platform::AppUrls;
using platform::Pasteboard;
using platform::PlistValue;

const std::string kAppId = std::string(platform::BundleInfo::kOpenPlatformAppId);
// Built from kAppId, so it has to stay below it: variables at namespace scope in one file are
// initialised from top to bottom.
const std::string kSchema = "vornex" + kAppId;
constexpr const char* kJy = "com.example.jy";

// Gives each test a session with a recording delegate. OpenApi is used through static calls and
// its pending sign-on outlives a test, so the shared state is reset both before and after.
class OpenApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MainQueue::resetForTesting();
    OpenApi::resetForTesting();
    OpenPlatformSettings s;
    s.connectCgiHost = "http://127.0.0.1:9";  // the policy request goes nowhere
    s.reportHost = "http://127.0.0.1:9";
    // The local hosts are set before the session is created, so it cannot start out with other
    // ones.
    OpenPlatformSettings::set(s);
    ConfigManager::resetForTesting();
    systemVersion("6.1");
    d->vornexDidLogin = [this] { ++logins; };
    d->vornexDidNotLogin = [this](bool c) { cancels.push_back(c); };
    // The prefixes tell the two routes apart: "sendStory:" marks the callback for one command,
    // "any:" the general callback with the name it was given.
    d->sendStoryResponse = [this](const APIResponse& r) { messages.push_back("sendStory:" + r.errorMsg.value_or("")); };
    d->responseDidReceived = [this](const APIResponse&, const std::string& m) { messages.push_back("any:" + m); };
    session = VornexOAuth::create(kAppId, d);
  }
  void TearDown() override {
    // The session goes first, while the settings and device overrides it ran with are still in
    // place.
    session.reset();
    platform::Device::setOverridesForTesting({});
    OpenApi::resetForTesting();
    ConfigManager::resetForTesting();
    OpenPlatformSettings::resetForTesting();
    platform::MainQueue::resetForTesting();
  }
  void systemVersion(const char* v) {
    platform::DeviceOverrides o;
    o.systemVersion = v;
    platform::Device::setOverridesForTesting(o);
  }
  // Levels are cumulative: level 2 registers two schemes and level 3 all three. A test may call it
  // again with a higher level for the same bundle identifier.
  void installMessenger(int level) {
    std::vector<std::string> schemes{"ruz"};
    if (level >= 2) schemes.push_back("ruzOpensdkSSoLogin");
    if (level >= 3) schemes.push_back("mjyopensdkapiV2");
    ASSERT_TRUE(AppUrls::registerSchemes(kJy, schemes));
  }
  // Starts a sign-on and returns the URL the messenger app was opened with.
  std::string startSignOn() {
    EXPECT_TRUE(OpenApi::authorizeWithPermission({"a", "b"}, d, true)) << OpenApi::jyVersion();
    auto got = AppUrls::takeInbox(kJy);
    // An empty string stands for no URL having arrived, so the caller's own checks fail instead of
    // front() being called on an empty inbox.
    return got.empty() ? "" : got.front().url;
  }
  // Takes the text between the last slash and the question mark: "a/b/NAME?x=0" gives start 4 and
  // length 4, "NAME". An empty URL yields an empty name, because npos + 1 wraps to 0.
  static std::string pasteboardName(const std::string& url) {
    const size_t start = url.rfind('/') + 1;
    return url.substr(start, url.find('?') - start);
  }
  // Plays the messenger's part by archiving the dictionary onto the named pasteboard, which is
  // created if it no longer exists. A failed ASSERT leaves only this helper, not the calling test.
  static void answerOn(const std::string& name, const platform::ArchivedObject::Dictionary& answer) {
    auto pb = Pasteboard::pasteboardWithName(name, true);
    ASSERT_TRUE(pb);
    auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(answer));
    ASSERT_TRUE(pb->setData(*bytes.value, kNamedPasteboardType));
  }
  // The result tells whether the URL was taken, not whether a sign-on succeeded: cancelled and
  // unsolicited answers return true as well.
  bool answer(const std::string& query = "generalpastboard=0", const std::string& command = "0") {
    return OpenApi::handleOpenURL(*platform::Url::parse(kSchema + "://mvapp/x/" + command + "?" + query));
  }

  kuile::test::TempHome home;
  // The session shares this delegate, so a test can replace a callback after the session has been
  // created.
  std::shared_ptr<VornexSessionDelegate> d = std::make_shared<VornexSessionDelegate>();
  std::shared_ptr<VornexOAuth> session;
  int logins = 0;
  std::vector<bool> cancels;
  std::vector<std::string> messages;
};

TEST_F(OpenApiTest, SchemeLevelsAndPasteboardChoice) {
  EXPECT_EQ(OpenApi::jyVersion(), 0);
  ASSERT_TRUE(AppUrls::registerSchemes("com.example.mv", {"mmorviopensdkapiV2"}));
  EXPECT_EQ(OpenApi::morviVersion(), 5);
  // The V2 scheme alone gives level 5 but does not count as installed, so the one cannot be
  // inferred from the other.
  EXPECT_FALSE(OpenApi::isMorviInstalled());

  installMessenger(2);
  const std::string named = startSignOn();
  EXPECT_EQ(named.rfind("ruzOpensdkSSoLogin://SSoLogin/" + kSchema + "/", 0), 0u) << named;
  EXPECT_NE(named.find("?generalpastboard=0"), std::string::npos);
  EXPECT_TRUE(Pasteboard::pasteboardWithName(pasteboardName(named), false));

  systemVersion("7.0");
  EXPECT_FALSE(OpenApi::authorizeWithPermission({"a"}, d, true));  // level 2 is not enough on 7
  installMessenger(3);
  const std::string general = startSignOn();
  // On the general pasteboard no name is made up per request; the fixed string "com.vornex." plus
  // the schema serves as the data type instead.
  EXPECT_NE(general.find("/com.vornex." + kSchema + "?generalpastboard=1"), std::string::npos) << general;
  EXPECT_TRUE(Pasteboard::generalPasteboard()->dataForPasteboardType("com.vornex." + kSchema));
}

TEST_F(OpenApiTest, ExpiryRules) {
  installMessenger(2);
  struct Case {
    std::optional<PlistValue> expiresIn;
    double days;  // negative: the distant future
  };
  // Text and integer forms both count as seconds: 7776000 / 86400 = 90 days. A missing value, or
  // text that is not a number to its end such as "12x", falls back to 30 days, while "0" means no
  // practical expiry.
  const Case cases[] = {{PlistValue("7776000"), 90}, {PlistValue(int64_t{7776000}), 90}, {std::nullopt, 30},
                        {PlistValue("0"), -1},       {PlistValue("soon"), 30},           {PlistValue("12x"), 30}};
  for (const auto& c : cases) {
    const std::string url = startSignOn();
    platform::ArchivedObject::Dictionary a{{"openid", std::string("O")},
                                           {"access_token", std::string("T")},
                                           {"encrytoken", std::string("S")},
                                           {"k", std::string("v")}};
    // For the missing case the key is left out altogether, not stored as an empty value.
    if (c.expiresIn) a.emplace("expires_in", platform::ArchivedObject(*c.expiresIn));
    answerOn(pasteboardName(url), a);
    const int before = logins;
    EXPECT_TRUE(answer());
    EXPECT_EQ(logins, before + 1);
    ASSERT_TRUE(session->expirationDate());
    if (c.days < 0) {
      EXPECT_EQ(*session->expirationDate(), VornexOAuth::distantFuture());
    } else {
      const double days =
          std::chrono::duration<double>(*session->expirationDate() - std::chrono::system_clock::now()).count() / 86400;
      // The tolerance of 0.01 day is about 14 minutes, which absorbs the time between the answer
      // and this check.
      EXPECT_NEAR(days, c.days, 0.01);
    }
    // Keys the sign-on does not use itself are handed on as pass data; the tokens, the open id and
    // the expiry must not show up here.
    EXPECT_EQ(session->passData(), (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(session->encryToken(), "S");
    // The named pasteboard that held the token is gone.
    EXPECT_FALSE(Pasteboard::pasteboardWithName(pasteboardName(url), false));
  }
}

// The flag passed to vornexDidNotLogin separates the outcomes: true for a cancellation, false for
// a failure. The list grows through the test, so each check also proves that exactly one call was
// added.
TEST_F(OpenApiTest, CancellationsFailuresAndUnsolicitedAnswers) {
  installMessenger(2);
  // Nothing pending: an answer changes nothing and tells nobody.
  EXPECT_TRUE(answer());
  EXPECT_TRUE(cancels.empty());

  std::string url = startSignOn();
  answerOn(pasteboardName(url), {{"user_cancelled", std::string("YES")}});
  answer();
  EXPECT_EQ(cancels, std::vector<bool>{true});

  url = startSignOn();
  EXPECT_TRUE(Pasteboard::removePasteboardWithName(pasteboardName(url)));
  answer();  // the pasteboard is gone: a cancellation
  EXPECT_EQ(cancels, (std::vector<bool>{true, true}));

  url = startSignOn();
  answerOn(pasteboardName(url), {{"access_token", std::string("T")}});  // no open id
  answer();
  EXPECT_EQ(cancels, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(logins, 0);

  // A repeated answer after the first finds nothing pending.
  url = startSignOn();
  answerOn(pasteboardName(url), {{"openid", std::string("O")}, {"access_token", std::string("T")}});
  answer();
  // The first answer removed the pasteboard, so it is created anew here. Even with readable data
  // waiting, the second answer must not replace "O" with "O2".
  answerOn(pasteboardName(url), {{"openid", std::string("O2")}, {"access_token", std::string("T2")}});
  answer();
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(session->openId(), "O");

  // An answer on the general pasteboard while the request used a named one is not taken.
  url = startSignOn();
  answer("generalpastboard=1");
  // The mismatch does not end the request either: it stays pending and is not reported as a
  // cancellation.
  EXPECT_TRUE(OpenApi::isSignOnPending());
}

TEST_F(OpenApiTest, SocialSpaceAnswersGoThroughTheClosedTable) {
  APIResponse r;
  r.errorMsg = "m";
  auto data = archiveAPIResponse(r);
  ASSERT_TRUE(data);
  auto general = Pasteboard::generalPasteboard();
  // The record is archived twice: the response becomes bytes, and those bytes are one value in an
  // archived dictionary. It is written again before each answer so that no case depends on what
  // the previous one left behind.
  auto put = [&] {
    auto bytes = OpenApi::archiveDictionary({{"response_data", PlistValue(*data)}});
    EXPECT_TRUE(general->setData(*bytes, "com.vornex." + kSchema));
  };
  // The answers come back on the type of the last command sent.
  ASSERT_TRUE(AppUrls::registerSchemes("com.example.mv", {"mmorviopensdkapiV2", "mmorviopensdkapi"}));
  ASSERT_TRUE(OpenApi::shareWithMorviWithData({{"title", PlistValue("t")}}));
  // Commands are matched as text, not as numbers: "1" reaches sendStoryResponse, while "01" falls
  // through to the general callback under its raw spelling.
  for (const char* command : {"1", "01", "GetUserInfo", "AppInvitation"}) {
    put();
    EXPECT_TRUE(answer("generalpastboard=1", command));
  }
  // Without its own callback, command "1" goes to the general one under the name "SendStory" and
  // not as the raw "1".
  d->sendStoryResponse = nullptr;
  put();
  answer("generalpastboard=1", "1");
  EXPECT_EQ(messages, (std::vector<std::string>{"sendStory:m", "any:01", "any:GetUserInfo", "any:AppInvitation",
                                                "any:SendStory"}));
  // A record that is not an archived response reaches nobody.
  EXPECT_TRUE(
      general->setData(*OpenApi::archiveDictionary({{"response_data", PlistValue("text")}}), "com.vornex." + kSchema));
  answer("generalpastboard=1", "1");
  // Still the four messages from the loop plus the one after it.
  EXPECT_EQ(messages.size(), 5u);
}

TEST_F(OpenApiTest, StrictDictionaryDecoding) {
  EXPECT_FALSE(OpenApi::unarchiveDictionary(std::vector<uint8_t>{1, 2, 3}));
  auto list = platform::KeyedArchiver::archivedDataWithRootObject(
      platform::ArchivedObject(platform::ArchivedObject::Array{std::string("a")}));
  // A valid archive whose root is a list is refused just like bytes that are no archive.
  EXPECT_FALSE(OpenApi::unarchiveDictionary(*list.value));
  auto nested =
      platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(platform::ArchivedObject::Dictionary{
          {"a", std::string("1")}, {"b", platform::ArchivedObject::Dictionary{{"c", std::string("2")}}}}));
  auto d2 = OpenApi::unarchiveDictionary(*nested.value);
  ASSERT_TRUE(d2);
  // The nested dictionary under "b" is dropped without failing the whole decode, so "a" survives.
  EXPECT_EQ(d2->size(), 1u);  // only the plain value
}

TEST_F(OpenApiTest, OtherHostsGoToTheSession) {
  // The scheme matches but the host does not, so the URL is left to the session, which declines
  // this one.
  EXPECT_FALSE(OpenApi::handleOpenURL(*platform::Url::parse(kSchema + "://elsewhere/x")));
  EXPECT_TRUE(OpenApi::canHandleOpenURL(*platform::Url::parse(kSchema + "://mvapp/x/0")));
  // The host alone is not enough: a foreign scheme is refused even with "mvapp" behind it.
  EXPECT_FALSE(OpenApi::canHandleOpenURL(*platform::Url::parse("other://mvapp/x/0")));
}

}  // namespace
}  // namespace openplatform
