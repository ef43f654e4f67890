// The social-space dialogs end to end: through the library's dialog page (the test bundle's
// local.html in the web window, played on the headless engine) and through a fake social-space app
// (its inbox and the general pasteboard read here with the platform's own archive reader), plus
// cancel by user data, the editor's close timer and upload progress.
#include <gtest/gtest.h>

#include <chrono>

#include "openplatform/OpenApi.h"
#include "openplatform/VkpUiKit.h"
#include "platform/app/AppResources.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Window.h"
#include "platform/urls/AppUrls.h"
#include "platform/web/HeadlessWebView.h"
#include "tests/openplatform/OpenPlatformE2E.h"

namespace openplatform {
namespace {

using e2e::kAppId;
using kuile::test::OpenPlatformPeer;
using platform::MainQueue;
using platform::PlistValue;
using namespace std::chrono_literals;
using D = VornexSessionDelegate;

// installSpaceApp registers the schemes under this name and received() empties the inbox of the
// same name, so both must use it.
constexpr const char* kSpaceApp = "com.example.mv";

// The open platform's response record as the social-space app writes it, built here by hand so a
// fault in the library's own archiving cannot hide on both sides.
struct SpaceAnswer : platform::Archivable {
  std::string errorMsg;
  // The archive names its class by this string, which lets the library read the object as its own
  // APIResponse.
  std::string className() const override { return "APIResponse"; }
  void encodeWithCoder(platform::KeyedArchiver& c) const override {
    c.encodeInt(0, "detailRetCode");
    c.encodeInt(0, "retCode");
    c.encodeInt(0, "seq");
    // The message is archived as an object, unlike the three plain integers before it.
    c.encodeObject(platform::ArchivedObject(PlistValue(errorMsg)), "errorMsg");
  }
  // Required by the interface; the test only writes this record and never reads it back.
  bool initWithCoder(platform::KeyedUnarchiver&) override { return true; }
};

// Fixture for dialogs that leave by one of two routes. With no social-space app registered they
// open a page in the web window, which page(), pageQuery() and answerFromPage() read and play.
// After installSpaceApp() they go out as a URL and pasteboard data, which received() takes apart.
class StoryDialogE2E : public e2e::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // These are process-wide, so alerts, windows or handlers of an earlier test are dropped before
    // the session of this one is made by signIn().
    OpenApi::resetForTesting();
    platform::Window::resetForTesting();
    platform::AlertView::resetForTesting();
    platform::AppResources::setResourcePath(std::filesystem::path(KUILE_OPENPLATFORM_TEST_WEB));
    signIn();
  }
  void resetGlobals() override {
    // Undoes the setup in reverse order.
    platform::AppResources::resetForTesting();
    platform::AlertView::resetForTesting();
    platform::Window::resetForTesting();
    OpenApi::resetForTesting();
  }

  // Null as long as a step is missing: the session's kit, its web kit, the controller, or a view
  // of the headless kind. It is looked up afresh on each call, since the view comes into being
  // only when a dialog opens.
  std::shared_ptr<platform::HeadlessWebView> page() {
    auto kit = session->uiKit() ? session->uiKit()->webViewKit() : nullptr;
    if (!kit || !kit->webViewController()) return nullptr;
    return std::dynamic_pointer_cast<platform::HeadlessWebView>(kit->webViewController()->webView());
  }
  // The dialog page's parameters, decoded from the address it runs under.
  kuile::test::Pairs pageQuery() {
    // A view that has not begun to load is not loading either, so at least one finished load is
    // asked for too.
    waitFor([&] { return page() && !page()->isLoading() && page()->finishedLoads() > 0; });
    auto web = page();
    if (!web || !web->currentUrl() || !web->currentUrl()->query()) return {};
    return OpenPlatformPeer::decodePairs(*web->currentUrl()->query());
  }
  // The first pair with the key wins. The marker keeps an absent parameter apart from one sent
  // with an empty value.
  static std::string value(const kuile::test::Pairs& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs) {
      if (k == key) return v;
    }
    return "<missing>";
  }
  // Plays the page: fills its answer template from its own query and navigates there.
  void answerFromPage(const std::string& result) {
    // Comes before page() below, because pageQuery() is what waits for the page to be loaded.
    const auto query = pageQuery();
    auto web = page();
    ASSERT_TRUE(web);
    const std::string& html = web->content();
    const auto at = html.find("data-answer=\"");
    ASSERT_NE(at, std::string::npos) << "not the test bundle's page";
    // 13 is the length of `data-answer="`, so the template runs from just after that quote to the
    // next one.
    std::string tmpl = html.substr(at + 13, html.find('"', at + 13) - at - 13);
    // HTML writes an ampersand in an attribute as an entity. It is decoded before the values are
    // filled in, so that text inside a value is left as it is.
    for (size_t p; (p = tmpl.find("&amp;")) != std::string::npos;) tmpl.replace(p, 5, "&");
    std::string target;
    // Copies the template and puts the page's own parameter in place of each {name}. The value is
    // percent-encoded, so an ampersand or a space in a title cannot break up the address. Each
    // opening brace needs its closing one, because the scan goes on just past it.
    for (size_t i = 0; i < tmpl.size();) {
      if (tmpl[i] == '{') {
        const size_t end = tmpl.find('}', i);
        target += platform::percentEncode(value(query, tmpl.substr(i + 1, end - i - 1)), "");
        i = end + 1;
      } else {
        target += tmpl[i++];
      }
    }
    // Replaces all that follows the last slash, the parameters of the success answer included: for
    // "cancel" the address ends in "/cancel".
    if (result != "success") target = target.substr(0, target.rfind('/') + 1) + result;
    platform::UrlRequest r;
    r.url = platform::Url::parse(target);
    ASSERT_TRUE(r.url) << target;
    web->loadRequest(r);
  }
  // The levels build on each other: any level registers the first three schemes, level 4 makes it
  // four and level 5 five. Call it before the dialog is sent, as the registered schemes decide the
  // route.
  void installSpaceApp(int level) {
    std::vector<std::string> schemes{"mmorvi", "mmorviopensdk", "mmorviopensdkapi"};
    if (level >= 4) schemes.push_back("mmorviopensdkapi19");
    if (level >= 5) schemes.push_back("mmorviopensdkapiV2");
    ASSERT_TRUE(platform::AppUrls::registerSchemes(kSpaceApp, schemes));
  }
  // What the social-space app received: the command from its URL and the dictionary from the
  // pasteboard the URL names.
  struct Received {
    std::string command;
    std::string pasteboardType;
    platform::ArchivedObject::Dictionary dict;
  };
  std::optional<Received> received() {
    // Taking the inbox empties it, so each call sees only what was sent since the last one. No
    // URL, or more than one, counts as nothing received.
    auto inbox = platform::AppUrls::takeInbox(kSpaceApp);
    if (inbox.size() != 1) return std::nullopt;
    // mmorviopensdkapi://mvapp/<schema>/<pasteboard>/<command>?generalpastboard=1
    const std::string& url = inbox[0].url;
    // The query is cut off first, so the last slash found below belongs to the path.
    const std::string path = url.substr(0, url.find('?'));
    Received r;
    r.command = *platform::percentDecode(path.substr(path.rfind('/') + 1));
    // Drops the command, so the last segment is now the pasteboard's. For a path ending in
    // "/<pasteboard>/1" the command is "1".
    const std::string rest = path.substr(0, path.rfind('/'));
    r.pasteboardType = *platform::percentDecode(rest.substr(rest.rfind('/') + 1));
    std::optional<std::vector<uint8_t>> data;
    // The same URL segment has two uses: on the general pasteboard it is the data type, otherwise
    // it is the name of a pasteboard that holds the data under a fixed type.
    if (url.find("generalpastboard=1") != std::string::npos) {
      data = platform::Pasteboard::generalPasteboard()->dataForPasteboardType(r.pasteboardType);
    } else if (auto named = platform::Pasteboard::pasteboardWithName(r.pasteboardType, false)) {
      data = named->dataForPasteboardType("mvappDataType");
    }
    if (!data) return std::nullopt;
    auto root = platform::KeyedUnarchiver::unarchivedObject(*data, platform::ArchiveClassList{});
    if (!root || !root.value->dictionary()) return std::nullopt;
    r.dict = *root.value->dictionary();
    return r;
  }
  // An entry that is present but not a string also reads as missing, so a list such as the story's
  // receivers has to be taken from the dictionary directly.
  static std::string text(const platform::ArchivedObject::Dictionary& d, const std::string& key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.value() || !it->second.value()->string()) return "<missing>";
    return *it->second.value()->string();
  }
};

TEST_F(StoryDialogE2E, ThroughTheWebPage) {
  std::optional<APIResponse> story;
  delegate->sendStoryResponse = [&](const APIResponse& r) { story = r; };
  // The white space around title and summary is there to be trimmed: the page must get "My story"
  // and "s".
  Params p{{"title", "  My story\n"}, {"summary", " s "}, {"description", "d"}, {"userData", "ud"}};
  ASSERT_TRUE(session->sendStory(p, {"F1", "F2"}));
  auto kit = session->uiKit()->webViewKit();
  ASSERT_TRUE(kit && kit->isShown());
  EXPECT_EQ(kit->webTitle(), "分享");
  const auto q = pageQuery();
  // The two friends arrive as one parameter joined by a comma, and the account fields are added by
  // the session.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"iface", "SendStory"},
                                                                             {"platform", "iosmv"},
                                                                             {"access_token", "TOKEN1"},
                                                                             {"keytype", "21"},
                                                                             {"openid", "OPENID1"},
                                                                             {"oauth_consumer_key", kAppId},
                                                                             {"receiver", "F1,F2"},
                                                                             {"title", "My story"},
                                                                             {"summary", "s"},
                                                                             {"source", "4"}}) {
    EXPECT_EQ(value(q, k), v) << k;
  }
  // User data stays with the caller and is not sent to the page.
  EXPECT_EQ(value(q, "userData"), "<missing>");
  // A friend list is reported as action 10784.
  ASSERT_TRUE(waitFor([&] {
    // The report is a request of its own and may come among others, so every report so far is
    // searched until the wait ends.
    for (const auto& c : peer.calls(OpenPlatformPeer::kReportPath)) {
      if (c.queryValue("nValue") == "10784") return true;
    }
    return false;
  }));

  // The answer is handled while the page navigates, so the delegate's result can be checked at
  // once; the window closes later and has to be waited for.
  answerFromPage("success");
  ASSERT_TRUE(story);
  EXPECT_EQ(story->retCode, 0);
  EXPECT_EQ(story->detailRetCode, 0);
  // These values made the full round: from the session into the page's address, from there into
  // the answer, and back as the parsed response.
  EXPECT_EQ(*story->jsonResponse->find("receiver")->asString(), "F1,F2");
  EXPECT_EQ(*story->jsonResponse->find("title")->asString(), "My story");
  ASSERT_TRUE(waitFor([&] { return !kit->isShown(); }));  // the page's window closes

  // The page's cancel reaches the general slot for the other dialogs.
  std::vector<std::pair<APIResponse, std::string>> other;
  delegate->responseDidReceived = [&](const APIResponse& r, const std::string& m) { other.push_back({r, m}); };
  ASSERT_TRUE(session->sendChallenge("F9", "brag", "http://img", " hi ", "src"));
  // `kit` was taken during the first dialog and shows the new title, so the session uses one web
  // kit for both.
  EXPECT_EQ(kit->webTitle(), "向TA炫耀");
  answerFromPage("cancel");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].second, "AppChallenge");
  // A cancel has its own pair of codes, 1 and 2, where success has 0 and 0.
  EXPECT_EQ(other[0].first.retCode, 1);
  EXPECT_EQ(other[0].first.detailRetCode, 2);
}

TEST_F(StoryDialogE2E, ThroughTheSocialSpaceApp) {
  // Registered before sendStory, so the story goes to the app and no web kit is made.
  installSpaceApp(5);
  std::optional<APIResponse> story;
  delegate->sendStoryResponse = [&](const APIResponse& r) { story = r; };
  ASSERT_TRUE(session->sendStory(Params{{"title", "T"}, {"shareurl", "http://x"}}, {"F1", "F2"}));
  EXPECT_FALSE(session->uiKit());  // no web window
  auto got = received();
  ASSERT_TRUE(got);
  // The story's command is a number, while the other dialogs use names such as "AppInvitation".
  // The app repeats the command at the end of its answer's URL.
  EXPECT_EQ(got->command, "1");
  // The app gets the same account under other names than the page: the token as keystr instead of
  // access_token, the open id as hopenid, and the consumer key as appid.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"keystr", "TOKEN1"},
                                                                             {"keytype", "0x80"},
                                                                             {"hopenid", "OPENID1"},
                                                                             {"platform", "iosmv"},
                                                                             {"appid", kAppId},
                                                                             {"type", "21"},
                                                                             {"title", "T"},
                                                                             {"shareurl", "http://x"},
                                                                             {"source", "4"}}) {
    EXPECT_EQ(text(got->dict, k), v) << k;
  }
  // The receivers travel as a list.
  auto receiver = got->dict.find("receiver");
  ASSERT_NE(receiver, got->dict.end());
  ASSERT_TRUE(receiver->second.array());
  ASSERT_EQ(receiver->second.array()->size(), 2u);
  EXPECT_EQ(*(*receiver->second.array())[1].value()->string(), "F2");

  // The app answers on the same pasteboard type with "response_data"; the answer comes back with
  // the other pasteboard kind, and the token is cleared all the same.
  auto answer = std::make_shared<SpaceAnswer>();
  answer->errorMsg = "shared";
  // Two archives are nested: the record is archived to bytes, and those bytes are one entry of a
  // dictionary that is archived again.
  auto archived = platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(answer));
  ASSERT_TRUE(archived);
  auto reply = platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(
      platform::ArchivedObject::Dictionary{{"response_data", platform::ArchivedObject(PlistValue(*archived.value))}}));
  // Stored under the type of the request, which it replaces; the library looks for the answer
  // there.
  ASSERT_TRUE(platform::Pasteboard::generalPasteboard()->setData(*reply.value, got->pasteboardType));
  EXPECT_TRUE(OpenApi::handleOpenURL(*platform::Url::parse("vornex" + kAppId + "://mvapp/x/1?generalpastboard=1")));
  ASSERT_TRUE(story);
  EXPECT_EQ(story->errorMsg, "shared");
  // The entry is gone once the answer has been read, so neither request nor reply stays on the
  // shared pasteboard.
  EXPECT_FALSE(platform::Pasteboard::generalPasteboard()->dataForPasteboardType(got->pasteboardType));

  ASSERT_TRUE(session->sendAppInvitationWithDescription(" come ", "http://pic", "s1"));
  // The assignment is meant: `got` now holds the second request, and its pasteboard type is needed
  // below.
  ASSERT_TRUE(got = received());
  EXPECT_EQ(text(got->dict, "keystr"), "TOKEN1");
  EXPECT_TRUE(
      OpenApi::handleOpenURL(*platform::Url::parse("vornex" + kAppId + "://mvapp/x/AppInvitation?generalpastboard=0")));
  // The app wrote no answer this time, so the entry still held the request with its token, and it
  // must be removed even so.
  EXPECT_FALSE(platform::Pasteboard::generalPasteboard()->dataForPasteboardType(got->pasteboardType));
}

TEST_F(StoryDialogE2E, AppDialogsCarryTheirFields) {
  installSpaceApp(4);
  // A case lists just the fields worth checking, so others in the dictionary do not fail it.
  struct Case {
    std::function<bool(VornexOAuth&)> send;
    const char* command;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // The app gets kinds as numbers in typeid: "pk" is 53, "brag" 52, "request" 50 and "freegift" 1.
  // Texts with spaces around them must arrive trimmed.
  const Case cases[] = {
      {[](VornexOAuth& s) { return s.sendAppInvitationWithDescription(" come ", "http://pic", "s1"); },
       "AppInvitation",
       {{"desc", "come"}, {"picurl", "http://pic"}, {"app_custom", "s1"}, {"keytype", "0x80"}, {"hopenid", "OPENID1"}}},
      {[](VornexOAuth& s) { return s.sendChallenge("R1", "pk", "http://img", " go ", "s2"); },
       "AppChallenge",
       {{"receiver", "R1"}, {"typeid", "53"}, {"picurl", "http://img"}, {"sendmsg", "go"}, {"app_custom", "s2"}}},
      {[](VornexOAuth& s) { return s.sendChallenge("R1", "brag", "", "", ""); }, "AppChallenge", {{"typeid", "52"}}},
      {[](VornexOAuth& s) { return s.sendGiftRequest("R2", "E", "S", 1, "request", "t", " m ", "http://g", "s3"); },
       "AppGiftRequest",
       {{"typeid", "50"},
        {"title", "t"},
        {"sendmsg", "m"},
        {"exclude", "E"},
        {"specified", "S"},
        {"picurl", "http://g"}}},
      {[](VornexOAuth& s) { return s.sendGiftRequest("R2", "", "", 0, "freegift", "", "", "", ""); },
       "AppGiftRequest",
       {{"typeid", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(c.send(*session));
    // Empties the inbox for the next case; a second URL from this one would give no result and
    // fail here.
    auto got = received();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->command, c.command);
    for (const auto& [k, v] : c.fields) EXPECT_EQ(text(got->dict, k), v) << k;
  }
}

TEST_F(StoryDialogE2E, WebDialogsCarryTheirParameters) {
  struct Case {
    std::function<bool(VornexOAuth&)> send;
    const char* title;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // Asked of the session itself, since the page has to carry exactly this signature as encrytoken.
  const std::string sig = *session->encryTokenSignature();
  // On the web route the kind travels as the word given, "pk" or "freegift", where the app route
  // sends a number. The title depends on it too: gifts to give and gifts to ask for have different
  // ones.
  const Case cases[] = {
      {[](VornexOAuth& s) { return s.sendAppInvitationWithDescription(" come ", "http://pic", "s1"); },
       "应用邀请",
       {{"iface", "AppInvitation"}, {"desc", "come"}, {"picurl", "http://pic"}, {"source", "s1"}, {"encrytoken", sig}}},
      {[](VornexOAuth& s) { return s.sendChallenge("R1", "pk", "http://img", " go ", "s2"); },
       "发送挑战",
       {{"iface", "AppChallenge"}, {"receiver", "R1"}, {"type", "pk"}, {"img", "http://img"}, {"msg", "go"}}},
      {[](VornexOAuth& s) { return s.sendGiftRequest("R2", "E", "S", 3, "freegift", "t", " m ", "http://g", "s3"); },
       "赠送礼物",
       {{"iface", "AppGiftRequest"},
        {"type", "freegift"},
        {"only", "3"},
        {"msg", "m"},
        {"exclude", "E"},
        {"title", "t"}}},
      {[](VornexOAuth& s) { return s.sendGiftRequest("R2", "", "", 0, "request", "", "", "", ""); },
       "请求礼物",
       {{"type", "request"}, {"access_token", "TOKEN1"}, {"platform", "iosmv"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(c.send(*session));
    // The title is set when the dialog opens and can be read at once; the parameters need the
    // loaded page.
    EXPECT_EQ(session->uiKit()->webViewKit()->webTitle(), c.title);
    const auto q = pageQuery();
    for (const auto& [k, v] : c.fields) EXPECT_EQ(value(q, k), v) << k;
  }
}

TEST_F(StoryDialogE2E, RefusedDialogsShowTheirAlertOrSendNothing) {
  struct Case {
    std::function<bool(VornexOAuth&)> send;
    const char* alertTitle;  // nullptr: no alert
  };
  // Four refusals for bad arguments: a blank title, a challenge type in the wrong case, an empty
  // receiver, and a gift type that is neither "request" nor "freegift".
  const Case cases[] = {
      {[](VornexOAuth& s) {
         // Nothing but white space, so the title is empty once trimmed.
         return s.sendStory(Params{{"title", " \n "}}, {});
       },
       "分享失败"},
      {[](VornexOAuth& s) { return s.sendChallenge("R", "PK", "", "", ""); }, "挑战炫耀"},
      {[](VornexOAuth& s) { return s.sendChallenge("", "pk", "", "", ""); }, "挑战炫耀"},
      {[](VornexOAuth& s) { return s.sendGiftRequest("R", "", "", 0, "gift", "", "", "", ""); }, "请求/赠送礼物"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alertTitle);
    // Clears the alerts of the case before, so that exactly one can be expected.
    platform::AlertView::resetForTesting();
    EXPECT_FALSE(c.send(*session));
    auto shown = platform::AlertView::shownAlerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->title(), c.alertTitle);
    // The three other refusals share one form of alert. Searching backwards from position 0 can
    // match only at the start, so the message must begin with the prefix.
    if (std::string(c.alertTitle) != "分享失败") {
      EXPECT_EQ(shown[0]->message()->rfind("参数错误: ", 0), 0u);
      EXPECT_EQ(shown[0]->buttonTitles(), std::vector<std::string>{"OK"});
    }
  }
  // The arguments are checked before any window is prepared, so the session still has no kit.
  EXPECT_FALSE(session->uiKit());

  // No dialog page in the bundle: refused, nothing shown.
  platform::AppResources::setResourcePath(home.home());
  EXPECT_FALSE(session->sendAppInvitationWithDescription("d", "", ""));
  // A kit may exist by now, but it must not hold a web kit.
  EXPECT_FALSE(session->uiKit() && session->uiKit()->webViewKit());
  // No session: nothing at all.
  platform::AppResources::setResourcePath(std::filesystem::path(KUILE_OPENPLATFORM_TEST_WEB));
  // The title below is valid, so the refusal can only come from the missing open id.
  session->setOpenId(std::nullopt);
  EXPECT_FALSE(session->sendStory(Params{{"title", "t"}}, {}));
  EXPECT_FALSE(session->uiKit());
}

TEST_F(StoryDialogE2E, CancelByUserDataStopsOnlyThatCall) {
  int told = 0;
  auto cb = countingCallback(told);
  // User data is matched by object, not by value: a second int that also holds 1 must not cancel
  // the call.
  auto mine = std::make_shared<int>(1);
  // A slow path keeps the request running until cancel is reached; a finished one would leave
  // nothing to stop.
  auto request = std::make_shared<VkpAPIRequest>(peer.url(slowPath()), "GET");
  request->setParamUserData(std::shared_ptr<void>(mine));
  ASSERT_TRUE(session->sendAPIRequest(request, cb));
  EXPECT_FALSE(session->cancel(std::shared_ptr<void>(std::make_shared<int>(1))));  // another object
  EXPECT_FALSE(session->cancel(std::string("ud")));
  EXPECT_TRUE(session->cancel(std::shared_ptr<void>(mine)));
  EXPECT_EQ(session->runningApiCount(), 0u);
  // The call was removed by the first cancel, so a second finds nothing.
  EXPECT_FALSE(session->cancel(std::shared_ptr<void>(mine)));
  // The condition never holds, so the queue runs for the full 600 ms and a late reply gets its
  // chance to reach the callback.
  MainQueue::runUntil([] { return false; }, 600ms);
  EXPECT_EQ(told, 0);
}

TEST_F(StoryDialogE2E, UploadProgressReachesTheDelegate) {
  peer.reply("/photo/upload_pic", R"({"ret":0})");
  // The start values differ, so the final comparison fails if the delegate is never told.
  int64_t last = 0, expected = -1;
  delegate->didSendBodyData = [&](VornexOAuth&, int32_t, int32_t total, int32_t exp, const std::any&) {
    last = total;
    expected = exp;
  };
  bool done = false;
  delegate->uploadPicResponse = [&](const APIResponse&) { done = true; };
  Params upload;
  upload.set("picture", Bytes(200000, 7));
  upload.set("title", "t");
  ASSERT_TRUE(session->uploadPicWithParams(upload));
  ASSERT_TRUE(waitFor([&] { return done; }));
  // The body is larger than the 200000 bytes of the picture, because the title and the form's own
  // framing are sent with it.
  EXPECT_GT(expected, 200000);
  // The last report must have reached the full size, not stopped short of it.
  EXPECT_EQ(last, expected);
}

TEST(DialogsClose, EditorCloseWaitsATenthOfASecond) {
  // Made before the session, so that the close timer runs on a clock only the test moves.
  platform::ScopedManualClock clock;
  MainQueue::resetForTesting();
  kuile::test::TempHome home;
  OpenPlatformSettings s;
  // Both hosts are set to the local machine, so the session does not contact the real platform.
  s.connectCgiHost = s.reportHost = "http://127.0.0.1:9";
  OpenPlatformSettings::set(s);
  auto delegate = std::make_shared<D>();
  int closed = 0;
  delegate->doCloseViewController = [&](VornexOAuth&, const std::shared_ptr<platform::ViewController>&) { ++closed; };
  auto session = VornexOAuth::create(kAppId, delegate);
  EXPECT_TRUE(session->didCancelled(7));
  // In test time, the first cancel at 0 would close at 100 ms. The second, at 60 ms, moves that to
  // 160 ms. At 120 ms nothing may have closed although the first wait would be over, and at 160 ms
  // the close comes.
  clock.advance(60ms);
  // Moving the clock only makes a timer due; the queue has to run for its block to be called.
  MainQueue::runUntilIdle();
  EXPECT_TRUE(session->didCancelled(7));  // restarts the wait
  clock.advance(60ms);
  MainQueue::runUntilIdle();
  EXPECT_EQ(closed, 0);
  clock.advance(40ms);
  MainQueue::runUntilIdle();
  EXPECT_EQ(closed, 1);
  // A further second shows that the timer fires once and that the earlier wait was dropped, not
  // just put off.
  clock.advance(1s);
  MainQueue::runUntilIdle();
  EXPECT_EQ(closed, 1);
  // The session goes first, while the settings and the queue it may use are still in place.
  session.reset();
  ConfigManager::resetForTesting();
  OpenPlatformSettings::resetForTesting();
  MainQueue::resetForTesting();
}

}  // namespace
}  // namespace openplatform
