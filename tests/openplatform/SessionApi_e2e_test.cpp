// The session's API table end to end against the open platform's stand-in: method, path and
// parameters of every row, delivery to the right delegate slot, and the incremental-authorisation
// offer on "ret" 100030.
#include <gtest/gtest.h>

#include "tests/openplatform/OpenPlatformE2E.h"

namespace openplatform {
namespace {

using e2e::kAppId;
using kuile::test::OpenPlatformPeer;
using platform::MainQueue;
using namespace std::chrono_literals;
using D = VornexSessionDelegate;

// Starts the tests from a signed-in session. The peer, the session and its delegate come from the
// base class; the sign-in leaves TOKEN1 and OPENID1, which the request checks below look for.
class SessionApiE2E : public e2e::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    signIn();
  }
};

struct Row {
  const char* path;
  const char* method;
  D::Response D::*slot;
  // Lambdas without captures convert to this plain function pointer, so calls that take no
  // parameters still accept a Params and ignore it.
  bool (*call)(VornexOAuth&, const Params&);
  bool takesParams;
};

// A path may stand here only once, because the test expects exactly one recorded call for it. The
// slot must be the one the session answers on, or the wait for that row runs out.
const Row kRows[] = {
    {"user/get_user_info", "GET", &D::getUserInfoResponse,
     [](VornexOAuth& s, const Params&) { return s.getUserInfo(); }, false},
    {"photo/list_album", "GET", &D::getListAlbumResponse,
     [](VornexOAuth& s, const Params&) { return s.getListAlbum(); }, false},
    {"photo/list_photo", "GET", &D::getListPhotoResponse,
     [](VornexOAuth& s, const Params& p) { return s.getListPhotoWithParams(p); }, true},
    {"share/add_share", "POST", &D::addShareResponse,
     [](VornexOAuth& s, const Params& p) { return s.addShareWithParams(p); }, true},
    {"photo/upload_pic", "POST", &D::uploadPicResponse,
     [](VornexOAuth& s, const Params& p) { return s.uploadPicWithParams(p); }, true},
    {"photo/add_album", "POST", &D::addAlbumResponse,
     [](VornexOAuth& s, const Params& p) { return s.addAlbumWithParams(p); }, true},
    {"blog/add_one_blog", "POST", &D::addOneBlogResponse,
     [](VornexOAuth& s, const Params& p) { return s.addOneBlogWithParams(p); }, true},
    {"user/check_page_fans", "GET", &D::checkPageFansResponse,
     [](VornexOAuth& s, const Params& p) { return s.checkPageFansWithParams(p); }, true},
    {"shuoshuo/add_topic", "POST", &D::addTopicResponse,
     [](VornexOAuth& s, const Params& p) { return s.addTopicWithParams(p); }, true},
    {"user/get_vip_info", "GET", &D::getVipInfoResponse, [](VornexOAuth& s, const Params&) { return s.getVipInfo(); },
     false},
    {"user/get_vip_rich_info", "GET", &D::getVipRichInfoResponse,
     [](VornexOAuth& s, const Params&) { return s.getVipRichInfo(); }, false},
    {"friends/match_nick_tips_weibo", "GET", &D::matchNickTipsResponse,
     [](VornexOAuth& s, const Params& p) { return s.matchNickTips(p); }, true},
    {"friends/get_intimate_friends_weibo", "GET", &D::getIntimateFriendsResponse,
     [](VornexOAuth& s, const Params& p) { return s.getIntimateFriends(p); }, true},
};

TEST_F(SessionApiE2E, EveryRowReachesThePeerAndItsSlot) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.path);
    const std::string path = std::string("/") + row.path;
    // The body repeats the row's own path, for example {"ret":0,"row":"user/get_vip_info"}, so a
    // reply handed to the wrong call shows up in the row check.
    peer.reply(path, R"({"ret":0,"row":")" + std::string(row.path) + "\"}");
    std::optional<APIResponse> got;
    delegate.get()->*row.slot = [&](const APIResponse& r) { got = r; };
    // The space and the ampersand test the escaping: sent raw, "v a&l" would be cut at the
    // ampersand into a second parameter.
    ASSERT_TRUE(row.call(*session, Params{{"caller_key", "v a&l"}}));
    ASSERT_TRUE(waitFor([&] { return got.has_value(); }));
    EXPECT_EQ(got->retCode, 0);
    EXPECT_EQ(*got->jsonResponse->find("row")->asString(), row.path);
    EXPECT_EQ(session->runningApiCount(), 0u);

    auto calls = peer.calls(path);
    ASSERT_EQ(calls.size(), 1u);
    const auto& c = calls[0];
    EXPECT_EQ(c.method, row.method);
    auto value = [&](std::string_view k) { return c.method == "GET" ? c.queryValue(k) : c.formValue(k); };
    EXPECT_EQ(value("access_token"), "TOKEN1");
    EXPECT_EQ(value("openid"), "OPENID1");
    EXPECT_EQ(value("oauth_consumer_key"), kAppId);
    EXPECT_EQ(value("format"), "json");
    EXPECT_EQ(value("caller_key"), row.takesParams ? std::optional<std::string>("v a&l") : std::nullopt);
    // The handler holds a reference to got, which ends with this pass, so the slot is cleared
    // before that.
    delegate.get()->*row.slot = nullptr;
  }
}

// The credentials are taken away one at a time, first the token and then the open id, so either
// gap alone must make a call return false.
TEST_F(SessionApiE2E, NoTokenOrOpenIdSendsNothing) {
  int told = 0;
  delegate->addShareResponse = [&](const APIResponse&) { ++told; };
  session->setAccessToken(std::nullopt);
  EXPECT_FALSE(session->addShareWithParams(Params{{"title", "t"}}));
  session->setAccessToken("TOKEN1");
  session->setOpenId(std::nullopt);
  EXPECT_FALSE(session->getVipInfo());
  // Runs whatever the refused calls might have queued; otherwise zero could just mean "not yet".
  MainQueue::runUntilIdle();
  EXPECT_EQ(peer.callCount("/share/add_share"), 0u);
  EXPECT_EQ(peer.callCount("/user/get_vip_info"), 0u);
  EXPECT_EQ(told, 0);
  EXPECT_EQ(session->runningApiCount(), 0u);
}

// The reply carries no message, so the expected text is filled in on the client side: ret 0
// becomes detail code 0 with the success text.
TEST_F(SessionApiE2E, ClassifiedRowsMapTheServerCode) {
  peer.reply("/user/get_vip_rich_info", R"({"ret":0,"vip":1})");
  std::optional<APIResponse> got;
  delegate->getVipRichInfoResponse = [&](const APIResponse& r) { got = r; };
  ASSERT_TRUE(session->getVipRichInfo());
  ASSERT_TRUE(waitFor([&] { return got.has_value(); }));
  EXPECT_EQ(got->detailRetCode, 0);
  EXPECT_EQ(got->errorMsg, "操作成功");
}

// The delegate's answer decides what becomes of the reply. On true, the slot receives it with
// detail code 3 and the text asking for a new sign-in; on false, the slot stays silent. In neither
// case is the request sent again.
TEST_F(SessionApiE2E, MissingPermissionIsOfferedToIncrementalAuthorisation) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    peer.reply("/user/get_vip_info", R"({"ret":100030,"msg":"no permission"})");
    std::vector<std::vector<std::string>> offered;
    delegate->vornexDidUpdate = [](VornexOAuth&) {};
    delegate->vornexNeedPerformIncrAuth = [&](VornexOAuth*, const std::vector<std::string>& p) {
      offered.push_back(p);
      return allow;
    };
    std::optional<APIResponse> got;
    delegate->getVipInfoResponse = [&](const APIResponse& r) { got = r; };
    // The peer's count runs on through both passes: the second starts from 1 and must end at 2.
    const size_t before = peer.callCount("/user/get_vip_info");
    ASSERT_TRUE(session->getVipInfo());
    // Waiting for the slot would time out in the false pass, so the wait is for the offer and for
    // the call to end.
    ASSERT_TRUE(waitFor([&] { return !offered.empty() && session->runningApiCount() == 0; }));
    MainQueue::runUntilIdle();
    EXPECT_EQ(peer.callCount("/user/get_vip_info"), before + 1);
    EXPECT_EQ(offered, (std::vector<std::vector<std::string>>{{"get_vip_info"}}));
    if (allow) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->detailRetCode, 3);
      EXPECT_EQ(got->errorMsg, "请重新登录");
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// &lt; and &gt; become angle brackets, &quot; a double quote, &#39; an apostrophe and &#92; a
// backslash. The slot only serves to tell when the reply has been handled.
TEST_F(SessionApiE2E, UserInfoStoresTheUnescapedNickname) {
  peer.reply("/user/get_user_info", R"({"ret":0,"nickname":"a&lt;b&gt; &quot;c&quot; d&#39;s &#92;x"})");
  bool told = false;
  delegate->getUserInfoResponse = [&](const APIResponse&) { told = true; };
  ASSERT_TRUE(session->getUserInfo());
  ASSERT_TRUE(waitFor([&] { return told; }));
  EXPECT_EQ(session->userNick(), "a<b> \"c\" d's \\x");
}

TEST_F(SessionApiE2E, RequestObjectsAreSentAndAnswered) {
  peer.reply("/custom/echo", R"({"ret":0,"v":"x"})");
  auto cb = std::make_shared<VkpAPIRequestDelegate>();
  std::optional<APIResponse> got;
  cb->cgiRequestDidResponse = [&](VkpAPIRequest&, const APIResponse& r) { got = r; };
  // The method is given in lower case and still reaches the peer as POST.
  auto request = session->cgiRequestWithURL(peer.url("/custom/echo"), "post", Params{{"k", "v"}}, cb);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->state(), VkpAPIRequest::Loading);
  EXPECT_TRUE(request->requestKey.has_value());
  ASSERT_TRUE(waitFor([&] { return got.has_value(); }));
  EXPECT_EQ(got->detailRetCode, 0);
  EXPECT_EQ(request->state(), VkpAPIRequest::Answered);
  EXPECT_FALSE(request->requestKey.has_value());
  EXPECT_EQ(session->runningApiCount(), 0u);
  auto calls = peer.calls("/custom/echo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].formValue("k"), "v");
  EXPECT_EQ(calls[0].formValue("access_token"), "TOKEN1");

  // Refused: a method other than GET or POST, no URL, an object already sent.
  EXPECT_FALSE(session->cgiRequestWithURL(peer.url("/custom/echo"), "PUT", {}, cb));
  EXPECT_FALSE(session->sendAPIRequest(std::make_shared<VkpAPIRequest>(std::nullopt, "GET"), cb));
  EXPECT_FALSE(session->sendAPIRequest(request, cb));
  auto idle = std::make_shared<VkpAPIRequest>(std::string(""), "GET");
  EXPECT_FALSE(session->sendAPIRequest(idle, cb));
  // The refused object is left Idle, not Loading: its one load has not been started.
  EXPECT_EQ(idle->state(), VkpAPIRequest::Idle);
}

TEST_F(SessionApiE2E, CancelledRequestObjectHearsNothing) {
  int told = 0;
  auto cb = countingCallback(told);
  auto request = session->cgiRequestWithURL(peer.url(slowPath()), "GET", {}, cb);
  ASSERT_TRUE(request);
  session->cancelWithRequestKey(*request->requestKey);
  EXPECT_EQ(session->runningApiCount(), 0u);
  // The condition never holds, so the queue is served for the full 600 ms, time enough for a reply
  // that slipped past the cancellation to raise told.
  MainQueue::runUntil([] { return false; }, 600ms);
  EXPECT_EQ(told, 0);
}

// Takes a picture through the size check, the editor hook and the upload. All replies collect in
// one list, so its length tells the stage: 2 after the size check, 3 and 4 after the uploads.
TEST_F(SessionApiE2E, HeadPictureIsCheckedShownAndUploaded) {
  std::vector<APIResponse> replies;
  delegate->setUserHeadpicResponse = [&](const APIResponse& r) { replies.push_back(r); };
  int shown = 0;
  VornexOAuth::setHeadPictureEditor([&](VornexOAuth&, const platform::Image&, const std::optional<std::string>&,
                                        const std::optional<std::string>&) { return ++shown, true; });
  // The editor hook belongs to the class and would outlive the test. This clears it even when an
  // ASSERT leaves early, and before shown, which the hook refers to, is gone.
  struct Reset {
    ~Reset() { VornexOAuth::setHeadPictureEditor(nullptr); }
  } reset;

  // One pixel row past 3264 x 2448 (and no picture at all) gets the 65536 record at once.
  EXPECT_TRUE(session->setUserHeadpic(platform::Image::filled(3264, 2449, 0, 0, 0, 255), "a.png"));
  EXPECT_TRUE(session->setUserHeadpic(std::nullopt, std::nullopt));
  // No wait is needed, as both replies came during the calls. True from setUserHeadpic therefore
  // does not mean the picture was accepted.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].retCode, 1);
  EXPECT_EQ(replies[0].detailRetCode, 65536);
  EXPECT_EQ(shown, 0);
  peer.reply("/user/get_user_info", R"({"ret":0,"nickname":"nick"})");
  EXPECT_TRUE(session->setUserHeadpic(platform::Image::filled(3264, 2448, 0, 0, 0, 255), "a.png"));
  EXPECT_EQ(shown, 1);
  ASSERT_TRUE(waitFor([&] { return session->userNick() == "nick"; }));  // fetched for the editor, not delivered

  // A small picture goes as PNG under "jyPic"; a noisy large one as JPEG.
  peer.reply("/user/set_user_face", R"({"ret":0})");
  // A positive result is the upload's sequence number, and the reply brings the same number back
  // in seq.
  const int32_t seq =
      session->didFinishedSetUserLocalPic(platform::Image::filled(64, 64, 10, 20, 30, 255), std::nullopt);
  EXPECT_GT(seq, 0);
  ASSERT_TRUE(waitFor([&] { return replies.size() == 3; }));
  EXPECT_EQ(replies[2].seq, seq);
  EXPECT_EQ(replies[2].detailRetCode, 0);
  std::vector<uint8_t> noise(400 * 400 * 4);
  uint32_t x = 12345;
  // The fixed start value gives the same noise on each run; unsigned overflow wraps by definition.
  // Noise hardly compresses, so this picture would stay large as PNG, while the flat one above
  // shrinks to little.
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (size_t i = 3; i < noise.size(); i += 4) noise[i] = 255;
  ASSERT_GT(session->didFinishedSetUserLocalPic(platform::Image(400, 400, noise), "me.jpg"), 0);
  ASSERT_TRUE(waitFor([&] { return replies.size() == 4; }));
  auto calls = peer.calls("/user/set_user_face");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c.method, "POST");
  const auto* small = calls[0].part("picture");
  const auto* big = calls[1].part("picture");
  ASSERT_TRUE(small && big);
  // The leading bytes prove the format whatever the name says: PNG data starts with 0x89 and
  // "PNG", JPEG data with 0xFF 0xD8.
  EXPECT_EQ(small->body.substr(0, 4), "\x89PNG");
  EXPECT_EQ(big->body.substr(0, 2), "\xFF\xD8");
  // The name travels as the picture part's file name.
  EXPECT_EQ(small->filename, "jyPic");
  EXPECT_EQ(big->filename, "me.jpg");

  session->setOpenId(std::nullopt);
  EXPECT_EQ(session->didFinishedSetUserLocalPic(platform::Image::filled(8, 8, 0, 0, 0, 255), "x"), -1);
}

TEST_F(SessionApiE2E, DialogAnswersReachTheDelegate) {
  const std::string scheme = "vornex" + kAppId + "://";
  std::vector<std::pair<APIResponse, std::string>> got;
  delegate->responseDidReceived = [&](const APIResponse& r, const std::string& m) { got.push_back({r, m}); };
  int closed = 0;
  // Returns what the dialog's page view is told: true to load the address, false when the link was
  // taken as an answer. closed counts how often the dialog was asked to close.
  auto answer = [&](const std::string& text) {
    return session->dialogShouldStartLoad(*platform::Url::parse(text), [&] { ++closed; });
  };
  EXPECT_TRUE(answer("https://example.com/page"));
  EXPECT_EQ(closed, 0);

  struct Case {
    const char* path;
    int retCode, detail;
  };
  for (const Case& c : {Case{"/success", 0, 0}, Case{"/cancel", 1, 2}, Case{"/fail", 0, 12}}) {
    SCOPED_TRACE(c.path);
    got.clear();
    // Only a and b survive, b with %20 decoded to a space. A piece without an equals sign and one
    // with two of them are left out, so bad and c are missing.
    EXPECT_FALSE(answer(scheme + "AppInvitation" + c.path + "?a=1&b=x%20y&bad&c=1=2"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, "AppInvitation");
    EXPECT_EQ(got[0].first.retCode, c.retCode);
    EXPECT_EQ(got[0].first.detailRetCode, c.detail);
    const auto& json = *got[0].first.jsonResponse;
    EXPECT_EQ(*json.find("a")->asString(), "1");
    EXPECT_EQ(*json.find("b")->asString(), "x y");
    EXPECT_FALSE(json.find("bad"));
    EXPECT_FALSE(json.find("c"));
  }
  got.clear();
  EXPECT_FALSE(answer(scheme + "AppInvitation/other"));
  EXPECT_TRUE(got.empty());

  // A story answer reaches its own slot, also for a delegate without the general one.
  delegate->responseDidReceived = nullptr;
  std::optional<APIResponse> story;
  delegate->sendStoryResponse = [&](const APIResponse& r) { story = r; };
  EXPECT_FALSE(answer(scheme + "SendStory/success?k=v"));
  ASSERT_TRUE(story);
  EXPECT_EQ(story->detailRetCode, 0);
  EXPECT_FALSE(answer(scheme + "AppChallenge/success"));  // no general slot: nothing
  // Three closings from the table, one from the unknown outcome, one from the story and one from
  // the challenge that nobody heard; the ordinary page added none.
  EXPECT_EQ(closed, 6);
}

// For requestWithParams the "method" entry names the path, and a call without it returns null. The
// graph form takes its path as an argument and places it under /oauth2.0/.
TEST_F(SessionApiE2E, RawRequestsAddCredentialsAndReplaceTheOldOne) {
  peer.reply("/user/raw_call", R"({"ret":0})");
  peer.reply("/oauth2.0/graph_call", R"({"ret":0})");
  auto d = std::make_shared<VornexRequestDelegate>();
  int loaded = 0;
  d->didLoad = [&](VornexRequest&, const std::optional<platform::Json>&, const Bytes&) { ++loaded; };
  EXPECT_FALSE(session->requestWithParams(Params{{"x", "1"}}, d));  // no "method"
  auto first = session->requestWithParams(Params{{"method", "user/raw_call"}, {"x", "1"}}, d);
  ASSERT_TRUE(first);
  // Replacing it cancels the first: only the second ever reports.
  auto second = session->requestWithGraphPath("graph_call", {}, "POST", d);
  ASSERT_TRUE(second);
  EXPECT_EQ(session->request(), second);
  ASSERT_TRUE(waitFor([&] { return loaded == 1; }));
  MainQueue::runUntil([&] { return loaded > 1; }, 300ms);
  EXPECT_EQ(loaded, 1);
  auto calls = peer.calls("/oauth2.0/graph_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].formValue("access_token"), "TOKEN1");
  EXPECT_EQ(calls[0].formValue("openid"), "OPENID1");
  EXPECT_EQ(calls[0].formValue("oauth_consumer_key"), kAppId);
  EXPECT_EQ(calls[0].formValue("format"), "json");
  // A loop rather than a count: the first request may or may not have reached the peer before it
  // was replaced, but if it did, "method" must not be in its query.
  for (const auto& c : peer.calls("/user/raw_call")) EXPECT_FALSE(c.queryValue("method"));
}

TEST(SessionApiText, HtmlEscapesAreReplacedInOrder) {
  EXPECT_EQ(VornexOAuth::stringByVkpOSDKReplacingHtmlEscapes("x\\ny"), "x\ny");
  // "&#92;" becomes a backslash after the line-break pass, so it never forms a new "\n".
  EXPECT_EQ(VornexOAuth::stringByVkpOSDKReplacingHtmlEscapes("&#92;n"), "\\n");
  // &amp; is not among the replaced escapes, so this text comes back unchanged and is not
  // unescaped twice.
  EXPECT_EQ(VornexOAuth::stringByVkpOSDKReplacingHtmlEscapes("&amp;lt;"), "&amp;lt;");
}

}  // namespace
}  // namespace openplatform
