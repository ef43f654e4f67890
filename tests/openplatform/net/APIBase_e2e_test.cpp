// API calls against the open platform's web API stand-in on loopback.
#include <gtest/gtest.h>

#include <any>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "openplatform/net/APIBase.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "openplatform/net/VornexRequest.h"
#include "platform/device/DeviceProfile.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/image/Image.h"
#include "tests/peers/OpenPlatformPeer.h"
#include "tests/peers/SlowLookup.h"
#include "tests/support/TempHome.h"

namespace openplatform {
namespace {

using kuile::test::HttpReply;
using kuile::test::OpenPlatformPeer;
using platform::Json;
using platform::MainQueue;
using namespace std::chrono_literals;

// Takes the session's place as the target of a call. It says it is an authorisation session, so a
// missing permission is offered to it, and it records the permissions asked for and the sequence
// numbers deleted.
class FakeSession : public APIBaseTarget {
 public:
  bool isAuthorisationSession() const override { return true; }
  bool vornexNeedPerformIncrAuth(const std::vector<std::string>& permissions) override {
    asked.push_back(permissions);
    // False refuses, and the call is dropped without a record; true lets the record through to the
    // callback.
    return allow;
  }
  void deleteAPIRequestBySeq(const std::string& seq) override { deleted.push_back(seq); }

  bool allow = false;
  std::vector<std::vector<std::string>> asked;
  std::vector<std::string> deleted;
};

class APIBaseE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::resetForTesting();
    OpenPlatformSettings s;
    s.mobileApiHost = peer.host();
    OpenPlatformSettings::set(s);
  }
  void TearDown() override {
    OpenPlatformSettings::resetForTesting();
    MainQueue::resetForTesting();
  }

  // One call through a fresh APIBase; the record it delivered, if any.
  std::optional<APIResponse> call(const std::string& method, const std::string& path, Params params,
                                  std::shared_ptr<APIBaseTarget> target = nullptr,
                                  std::chrono::milliseconds wait = 10s) {
    // Empty on return means that nothing was delivered within wait. The callback writes to this
    // local, while api is a member and so stays readable after the return, as for api->seq().
    std::optional<APIResponse> got;
    api = std::make_unique<APIBase>(
        target, [&](const APIResponse& r) { got = r; }, method);
    api->openUrl(peer.url(path), "tok", "oid", "1101234567", std::move(params));
    MainQueue::runUntil([&] { return got.has_value(); }, wait);
    return got;
  }

  kuile::test::TempHome home;
  OpenPlatformPeer peer;
  std::unique_ptr<APIBase> api;
};

// A fresh process numbers its first call 1001: run in a child process of this binary.
TEST(APIBaseFreshProcess, FirstCallsAreNumberedFrom1001) {
  // In a normal run other tests may already have advanced the counter, so the test skips itself
  // unless the parent process has set the variable.
  if (!std::getenv("KUILE_OPENPLATFORM_FRESH")) GTEST_SKIP() << "runs as a child of SequenceNumbersStartAt1001";
  kuile::test::TempHome home;
  OpenPlatformPeer peer;
  peer.reply("/user/get_info", R"({"ret":0})");
  std::vector<int32_t> seqs;
  // Two objects with different HTTP methods show that the counter belongs to the class and not to
  // the object: 1001, then 1002.
  APIBase first(
      nullptr, [&](const APIResponse& r) { seqs.push_back(r.seq); }, "GET");
  APIBase second(
      nullptr, [&](const APIResponse& r) { seqs.push_back(r.seq); }, "POST");
  first.openUrl(peer.url("/user/get_info"), std::nullopt, std::nullopt, std::nullopt, Params{});
  // The second call is opened after the first has been answered, which fixes the order in seqs.
  ASSERT_TRUE(MainQueue::runUntil([&] { return seqs.size() == 1; }, 10s));
  second.openUrl(peer.url("/user/get_info"), std::nullopt, std::nullopt, std::nullopt, Params{});
  ASSERT_TRUE(MainQueue::runUntil([&] { return seqs.size() == 2; }, 10s));
  EXPECT_EQ(seqs, (std::vector<int32_t>{1001, 1002}));
  EXPECT_EQ(APIBase::getApiBaseSeq(), 1003);
}

TEST(APIBaseSeq, SequenceNumbersStartAt1001) {
  // The link names the running binary, so the child is this same test program in a fresh process.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string out;
  const int status = kuile::test::runProcess({self, "--gtest_filter=APIBaseFreshProcess.*"}, &out,
                                             {{"KUILE_OPENPLATFORM_FRESH", "1"}});
  EXPECT_EQ(status, 0) << out;
  // A zero exit status is not enough, since a skipped test or a filter that matches nothing also
  // exits with zero. This line shows that the one test ran and passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(APIBaseE2E, GetCarriesCommonAndCredentialParametersButNotUserData) {
  platform::DeviceOverrides o;
  o.systemVersion = "7.0.4";
  o.machine = "iPhone6,1";
  platform::Device::setOverridesForTesting(o);
  peer.reply("/user/get_user_info", R"({"ret":0,"nickname":"小明"})");
  Params p{{"q", "a b&c"}, {"sdkv", "9.9"}, {"userData", "mine"}, {"status_version", "x"}};
  auto r = call("GET", "/user/get_user_info", p);
  // Reset before the first ASSERT, which on failure returns at once and would leave the overrides
  // to later tests.
  platform::Device::resetForTesting();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->retCode, 0);
  EXPECT_EQ(r->seq, api->seq());
  EXPECT_EQ(*r->jsonResponse->find("nickname"), Json("小明"));
  EXPECT_EQ(r->message, R"({"ret":0,"nickname":"小明"})");
  EXPECT_EQ(std::any_cast<std::string>(r->userData), "mine");

  auto calls = peer.calls("/user/get_user_info");
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.method, "GET");
  // The order counts too. A clashing key keeps the caller's place but takes the common value, so
  // sdkv stays second and changes from "9.9" to "2.3". userData is absent, and the credentials
  // come last.
  const kuile::test::Pairs expected = {
      {"q", "a b&c"},          {"sdkv", "2.3"},
      {"status_version", "7"}, {"sdkp", "i"},
      {"status_os", "7.0.4"},  {"status_machine", "iPhone6,1"},
      {"format", "json"},      {"oauth_consumer_key", "1101234567"},
      {"access_token", "tok"}, {"openid", "oid"},
  };
  EXPECT_EQ(c.query, expected);
  EXPECT_EQ(c.headers.at("user-agent"), "VornexConnect");
  EXPECT_EQ(c.headers.count("cookie"), 0u);
}

TEST_F(APIBaseE2E, FormAndMultipartPosts) {
  peer.reply("/share/add_share", R"({"ret":0})");
  auto r = call("POST", "/share/add_share", Params{{"title", "t=1&2"}, {"url", "http://x/?a=b"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->retCode, 0);
  auto c = peer.calls("/share/add_share").at(0);
  EXPECT_EQ(c.method, "POST");
  EXPECT_FALSE(c.hasQueryMark);
  EXPECT_EQ(c.formValue("title"), "t=1&2");
  EXPECT_EQ(c.formValue("url"), "http://x/?a=b");
  EXPECT_EQ(c.formValue("format"), "json");
  EXPECT_TRUE(c.parts.empty());

  peer.reply("/user/set_user_face", R"({"ret":0})");
  Params mp{{"nick", "n"}};
  // An image value is what turns the POST from a form into multipart.
  mp.set("pic", *platform::Image::filled(16, 16, 0, 128, 255));
  // Names the uploaded file and is not sent as a part of its own.
  mp.set("filename", "head.jpg");
  r = call("POST", "/user/set_user_face", mp);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->retCode, 0);
  c = peer.calls("/user/set_user_face").at(0);
  ASSERT_TRUE(c.multipartWellFormed) << c.body.substr(0, 200);
  EXPECT_EQ(c.boundary, "od2ER5ioefd682HE14eh2n82n9M7rEu2nH85XQY1");
  EXPECT_EQ(c.part("filename"), nullptr);
  ASSERT_NE(c.part("nick"), nullptr);
  EXPECT_EQ(c.part("nick")->body, "n");
  EXPECT_EQ(c.part("oauth_consumer_key")->body, "1101234567");
  const auto* pic = c.part("pic");
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->filename, "head.jpg");
  EXPECT_EQ(pic->contentType, "image/jpeg");
  // FF D8 starts a JPEG stream: the image was encoded, not sent as raw pixels.
  EXPECT_EQ(pic->body.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(c.parts.back().name, "pic");  // files after every text part
}

TEST_F(APIBaseE2E, UploadProgressReachesTheDelegate) {
  peer.reply("/photo/upload_pic", R"({"ret":0})");
  auto delegate = std::make_shared<APIBaseDelegate>();
  std::vector<std::array<int32_t, 3>> progress;
  // The three numbers are the bytes just sent, the total so far and the expected size.
  delegate->apiBaseDidSendBodyData = [&](APIBase&, int32_t a, int32_t b, int32_t c) { progress.push_back({a, b, c}); };
  std::optional<APIResponse> got;
  api = std::make_unique<APIBase>(
      nullptr, [&](const APIResponse& r) { got = r; }, "POST", delegate);
  Params p{{"albumid", "1"}};
  // 1 << 20 is 1048576 bytes; the body size the peer reports also covers the other parameters.
  p.set("picture", Bytes(1 << 20, 0x5a));
  api->openUrl(peer.url("/photo/upload_pic"), "tok", "oid", "1", p);
  ASSERT_TRUE(MainQueue::runUntil([&] { return got.has_value(); }, 20s));
  EXPECT_EQ(got->retCode, 0);
  ASSERT_FALSE(progress.empty());
  const int32_t bodySize = static_cast<int32_t>(peer.calls("/photo/upload_pic").at(0).body.size());
  int64_t sum = 0;
  int32_t last = 0;
  // The deltas must add up to the running total, which never goes down: deltas of 100 and 50 would
  // go with totals of 100 and 150.
  for (const auto& [delta, total, expected] : progress) {
    EXPECT_EQ(expected, bodySize);
    EXPECT_GE(total, last);
    sum += delta;
    last = total;
  }
  EXPECT_EQ(sum, last);
  EXPECT_LE(last, bodySize);
}

TEST_F(APIBaseE2E, RepliesBecomeRecords) {
  // retCode tells whether a usable JSON reply arrived, not what the server's "ret" says: ret 3
  // still gives 0, and so does a JSON object under status 503. An empty object, an array, other
  // text or an empty body gives 1. The json column is the parsed reply dumped again, which is why
  // "msg" comes before "ret" there.
  struct Case {
    const char* name;
    HttpReply reply;
    int32_t retCode;
    std::optional<std::string> errorMsg;
    std::optional<std::string> json;
  } cases[] = {
      {"true", OpenPlatformPeer::json("true"), 0, std::nullopt, R"({"result":"true"})"},
      {"ret", OpenPlatformPeer::json(R"({"ret":3,"msg":"m"})"), 0, std::nullopt, R"({"msg":"m","ret":3})"},
      {"server error page", OpenPlatformPeer::json(R"({"ret":0,"x":1})", 503), 0, std::nullopt, R"({"ret":0,"x":1})"},
      {"empty object", OpenPlatformPeer::json("{}"), 1, "服务器返回内容不正确", std::nullopt},
      {"array", OpenPlatformPeer::json("[1,2]"), 1, "服务器返回内容不正确", std::nullopt},
      {"not json", OpenPlatformPeer::json("<html>oops</html>"), 1, "服务器返回内容不正确", std::nullopt},
      {"empty", OpenPlatformPeer::json(""), 1, "服务器返回内容不正确", std::nullopt},
      {"gb18030", OpenPlatformPeer::gb18030(R"({"ret":0,"msg":"中文"})"), 0, std::nullopt, R"({"msg":"中文","ret":0})"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/r/" + std::to_string(n++);
    peer.serve(path, c.reply);
    auto r = call("GET", path, Params{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->retCode, c.retCode);
    EXPECT_EQ(r->errorMsg, c.errorMsg);
    EXPECT_EQ(r->jsonResponse ? std::optional<std::string>(r->jsonResponse->dump()) : std::nullopt, c.json);
    EXPECT_EQ(r->detailRetCode, 0);  // classifying is the caller's step
  }
  // n is 8 after the loop, so this asks for "/r/7", the GB18030 reply. message holds the text
  // converted to UTF-8 in the server's key order, unlike the dump above.
  auto gb = call("GET", "/r/" + std::to_string(n - 1), Params{});
  EXPECT_EQ(gb->message, R"({"ret":0,"msg":"中文"})");
}

TEST_F(APIBaseE2E, FailuresBecomeRetCodeOne) {
  // An "error_code" in the reply makes the call fail even though the body is a valid object; the
  // code goes into the error text and no JSON is delivered.
  peer.reply("/e/code", R"({"error_code":3,"error_msg":"nope"})");
  auto r = call("GET", "/e/code", Params{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->retCode, 1);
  EXPECT_NE(r->errorMsg->find("error 3"), std::string::npos) << *r->errorMsg;
  EXPECT_FALSE(r->jsonResponse);

  // The bare word false is a failure, while true in the test above is a success.
  peer.serve("/e/false", OpenPlatformPeer::json("false"));
  r = call("GET", "/e/false", Params{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->retCode, 1);

  peer.serve("/e/drop", HttpReply::dropped());
  r = call("GET", "/e/drop", Params{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->retCode, 1);

  OpenPlatformSettings s = OpenPlatformSettings::current();
  // Shortens the time-out to half a second for the call opened below; TearDown restores the
  // default.
  s.requestTimeoutSeconds = 0.5;
  OpenPlatformSettings::set(s);
  // Never answered within the test: the time-out is the only way the call can end.
  peer.serve("/e/slow", OpenPlatformPeer::slow(R"({"ret":0})", 10min));
  r = call("GET", "/e/slow", Params{{"userData", "u"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->retCode, 1);
  EXPECT_EQ(r->errorMsg, "The request timed out.");
  EXPECT_EQ(std::any_cast<std::string>(r->userData), "u");
}

TEST_F(APIBaseE2E, MissingPermissionIsOfferedToTheSession) {
  peer.reply("/user/get_user_info", R"({"ret":100030})");
  auto session = std::make_shared<FakeSession>();
  std::optional<APIResponse> r;
  // Built by hand, because a refused call delivers no record and call() would sit out its full
  // wait.
  api = std::make_unique<APIBase>(
      session, [&](const APIResponse& got) { r = got; }, "GET");
  api->openUrl(peer.url("/user/get_user_info"), "tok", "oid", "1101234567", Params{});
  ASSERT_TRUE(MainQueue::runUntil([&] { return !session->deleted.empty(); }, 10s));
  // Runs the queue a little longer so that a record delivered after the deletion would be noticed.
  MainQueue::runUntil([] { return false; }, 100ms);
  EXPECT_FALSE(r);  // refused: dropped and removed from the session's table
  ASSERT_EQ(session->asked.size(), 1u);
  // The permission asked for is the last component of the API path.
  EXPECT_EQ(session->asked[0], std::vector<std::string>{"get_user_info"});
  EXPECT_EQ(session->deleted, std::vector<std::string>{std::to_string(api->seq())});

  session->allow = true;
  r = call("GET", "/user/get_user_info", Params{}, session);
  ASSERT_TRUE(r);
  EXPECT_EQ(session->asked.size(), 2u);
  // Still one: an allowed call is delivered and not deleted through the session.
  EXPECT_EQ(session->deleted.size(), 1u);

  // Another "ret" is delivered without asking.
  peer.reply("/user/other", R"({"ret":100031})");
  r = call("GET", "/user/other", Params{}, session);
  ASSERT_TRUE(r);
  EXPECT_EQ(session->asked.size(), 2u);
}

TEST_F(APIBaseE2E, GoneTargetAndCancelledCallsHearNothing) {
  peer.reply("/a", R"({"ret":0})");
  auto session = std::make_shared<FakeSession>();
  bool delivered = false;
  api = std::make_unique<APIBase>(
      session, [&](const APIResponse&) { delivered = true; }, "GET");
  api->openUrl(peer.url("/a"), std::nullopt, std::nullopt, std::nullopt, Params{});
  // The call must not keep its target alive. This drops the reference the test holds, and with the
  // target gone the record is discarded.
  session.reset();
  // Waits until the peer has got the request, so that the silence afterwards is not merely a
  // request that was never sent.
  MainQueue::runUntil([&] { return peer.callCount("/a") == 1; }, 10s);
  MainQueue::runUntil([] { return false; }, 300ms);
  EXPECT_FALSE(delivered);

  auto target = std::make_shared<FakeSession>();
  api = std::make_unique<APIBase>(
      target, [&](const APIResponse&) { delivered = true; }, "GET");
  auto request = api->openUrl(peer.url("/a"), std::nullopt, std::nullopt, std::nullopt, Params{});
  EXPECT_TRUE(request->loading());
  // loading() turns false within cancel itself, without the queue having to run.
  api->cancel();
  EXPECT_FALSE(request->loading());
  // The cancelled call may never reach the peer, so there is no answer to wait for.
  MainQueue::runUntil([] { return false; }, 300ms);
  EXPECT_FALSE(delivered);
}

// A call cancelled while its host's name is being looked up, a lookup that hangs (for minutes, with
// the slow-lookup library, tests/peers/SlowLookup.h), is let go at once: nothing of it is heard, and
// its transfer thread is free again, so the process's end (which joins those threads, and which the
// test's bound covers) does not wait for the lookup.
TEST_F(APIBaseE2E, ACallCancelledWhileItsLookupHangsIsLetGo) {
  // Without slow lookups the cancel could not be made to land inside one, so nothing is checked.
  if (!kuile::test::runsWithSlowLookups()) return;
  bool delivered = false;
  api = std::make_unique<APIBase>(
      nullptr, [&](const APIResponse&) { delivered = true; }, "GET");
  auto request = api->openUrl("http://api.lookup-hangs.invalid/a", std::nullopt, std::nullopt, std::nullopt, Params{});
  // A cancel before the lookup has begun would not meet the hanging lookup at all.
  ASSERT_TRUE(kuile::test::waitForLookupsBegun(1));
  api->cancel();
  api.reset();
  request.reset();
  MainQueue::runUntil([] { return false; }, 300ms);
  EXPECT_FALSE(delivered);
}

TEST_F(APIBaseE2E, LoginKeyCallSendsTheCookie) {
  peer.reply("/cgi", R"({"ret":0})");
  std::optional<APIResponse> got;
  api = std::make_unique<APIBase>(
      nullptr, [&](const APIResponse& r) { got = r; }, "POST");
  // The login key and the uin go out twice, as form fields and in the cookie, and there is no
  // access token.
  api->openUrlBySkey(peer.url("/cgi"), "@skey1", "10001", "100", Params{});
  ASSERT_TRUE(MainQueue::runUntil([&] { return got.has_value(); }, 10s));
  auto c = peer.calls("/cgi").at(0);
  EXPECT_EQ(c.headers.at("cookie"), "_uin=10001;_oskey=@skey1");
  EXPECT_EQ(c.formValue("skey"), "@skey1");
  EXPECT_EQ(c.formValue("uin"), "10001");
  EXPECT_FALSE(c.formValue("access_token"));
}

TEST_F(APIBaseE2E, BridgeStyleRequestGetsRawBytes) {
  // These are the eight bytes of the PNG signature, which are not JSON: the raw callback gets them
  // and didLoad gets no parsed value.
  HttpReply picture = HttpReply::withStatus(200, std::string("\x89PNG\r\n\x1a\n", 8));
  peer.serve("/preview.png", picture);
  auto delegate = std::make_shared<VornexRequestDelegate>();
  std::optional<Bytes> raw;
  int loading = 0, loaded = 0;
  delegate->requestLoading = [&](VornexRequest&) { ++loading; };
  delegate->didLoadRawResponse = [&](VornexRequest&, const Bytes& b) { raw = b; };
  delegate->didLoad = [&](VornexRequest&, const std::optional<Json>& o, const Bytes&) {
    ++loaded;
    EXPECT_FALSE(o);
  };
  auto request = VornexRequest::getRequestWithParams(std::nullopt, "GET", delegate, peer.url("/preview.png"));
  request->connect();
  // The raw callback has to come before didLoad, as raw is read below as soon as loaded is 1.
  ASSERT_TRUE(MainQueue::runUntil([&] { return loaded == 1; }, 10s));
  EXPECT_EQ(loading, 1);
  EXPECT_EQ(raw->size(), 8u);
  EXPECT_EQ(peer.calls("/preview.png").at(0).hasQueryMark, true);  // a GET without parameters ends in "?"

  // Abandoned the bridge's way: no delegate, then cancel; nothing arrives.
  peer.serve("/slow", OpenPlatformPeer::slow("{}", 300ms));
  auto other = VornexRequest::getRequestWithParams(std::nullopt, "GET", delegate, peer.url("/slow"));
  other->connect();
  // The delegate is cleared before the cancel, so nothing that cancelling might report can reach
  // it.
  other->setDelegate({});
  other->cancel();
  // Waits 600 ms, twice the reply's delay of 300 ms, so a reply that survived the cancel would
  // have arrived.
  MainQueue::runUntil([] { return false; }, 600ms);
  // connect() reported loading before the delegate was cleared, hence 2; loaded stays at 1 from
  // the first request.
  EXPECT_EQ(loading, 2);
  EXPECT_EQ(loaded, 1);
}

}  // namespace
}  // namespace openplatform
