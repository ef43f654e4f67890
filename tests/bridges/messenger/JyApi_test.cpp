// sendMessage's rule order, the request/response interface, incoming URLs and the web share page.

#include "bridges/messenger/JyApi.h"

#include "bridges/messenger/JyApiConverter.h"
#include "bridges/messenger/JyApiTask.h"
#include "bridges/messenger/JyWebViewKit.h"
#include "platform/device/DeviceProfile.h"
#include "platform/log/SystemLog.h"
#include "tests/bridges/messenger/MessengerFixture.h"

#include <thread>

using namespace jyapi;
using namespace messenger_test;

namespace {

// Puts the bridge through its paths inside one process: schemes registered under made-up bundles
// decide which apps seem to be present, and what the bridge opens is read back from those bundles'
// inboxes. Outgoing messages are judged by their return codes, incoming URLs by the objects and
// callbacks they produce, and the web view road by a window that counts its calls. The datastore,
// the settings and the web view kit are process-wide, so steps within a test build on each other:
// a scheme, app id or installed app set early still holds for later expectations until it is
// changed or reset.
const std::string kAppId(platform::BundleInfo::kOpenPlatformAppId);

OptUrl url(const std::string& t) { return platform::Url::parse(t); }

// The defaults are acceptable to both the send path and the web path, so a test varies just the
// part it is about. The object is shared and mutable, which lets a test overwrite a field such as
// description afterwards.
std::shared_ptr<JyApiNewsObject> news(std::string title = "title") {
  return JyApiNewsObject::objectWithURL(url("http://news.example/a"), title, "d", jyapi::Bytes{1});
}

// Tests start with neither the messenger nor the maker's browser registered; each one adds the
// schemes it needs through installMessenger or browser.
class JyApiSendTest : public MessengerTest {
 protected:
  void SetUp() override {
    MessengerTest::SetUp();
    platform::AppUrls::unregisterApp(kMessengerBundle);
    platform::AppUrls::unregisterApp("com.example.browser");
  }
  // Unregisters first so that a second call replaces the schemes instead of adding to them; the
  // old-scheme check relies on "dizarazeza" being gone. A failing ASSERT_TRUE leaves this helper
  // only, and the calling test goes on.
  static void browser(std::vector<std::string> schemes) {
    platform::AppUrls::unregisterApp("com.example.browser");
    ASSERT_TRUE(platform::AppUrls::registerSchemes("com.example.browser", schemes));
  }
  static std::vector<platform::OpenedAppUrl> opened(const char* bundle) { return platform::AppUrls::takeInbox(bundle); }
};

// Each step satisfies the condition that stopped the one before, so the codes show which check
// comes first. Moving a step changes the scheme or the installed probes that the following
// expectations depend on.
TEST_F(JyApiSendTest, RuleOrder) {
  auto& store = JyApiDatastore::instance();
  // Builds a new message for every send, so nothing set on one message, such as an associated
  // task, reaches the next.
  auto text = [] { return JyApiMessage::messageWithObject(JyApiTextObject::objectWithText("hi")); };
  // Has data but no preview.
  auto image = JyApiExtendObject::objectWithData<JyApiImageObject>(jyapi::Bytes{1}, std::nullopt, "i", std::nullopt);

  // Not installed: text 1; a link goes to the web share page, here without app id: -1.
  EXPECT_EQ(JyApi::sendMessage(text()), 1);
  EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(news())), -1);

  // The messenger counts as installed here, but "mjyapi" is absent, which is why text answers 2
  // while the pay object gets through.
  installMessenger({"ruz", "mjyapiwallet"});
  store.scheme = "JY00000001";
  // Payment skips the share-API probe; anything else without it is 2.
  EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(JyApiPayObject::objectWithOrderNo("o", "a"))), 0);
  EXPECT_EQ(JyApi::sendMessage(text()), 2);

  // Now "mjyapi" is present and the wallet probe is gone. The same message with 1 as second
  // argument answers 6 without a scheme and 3 with one, so the scheme is checked before that
  // argument.
  installMessenger({"ruz", "mjyapi"});
  store.scheme.reset();
  EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(JyApiTextObject::objectWithText("hi"), 1)), 6);
  store.scheme = "JY00000001";
  EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(JyApiTextObject::objectWithText("hi"), 1)), 3);
  // The message exists and only its object is null; with scheme and probes in order this gets a
  // code of its own, 4.
  EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(nullptr)), 4);
  {
    // The capture lives only in this block, so the text searched comes from this one send.
    platform::SystemLogCapture log;
    EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(JyApiTextObject::objectWithText("hi"), 7)), 10000);
    EXPECT_NE(log.text().find("param error:morvi not support type"), std::string::npos);
  }
  // Same argument 7 as the text above, but the code is 10001 instead of 10000: the answer depends
  // on the kind of object.
  EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(image, 7)), 10001);
  // Two things differ from the pay object that answered 0: "mjyapiwallet" is no longer registered,
  // and the second argument is 7.
  EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(JyApiPayObject::objectWithOrderNo("o", "a"), 7)), 2);
  // A news object for the social space without its probe: the web share page (no app id: -1).
  EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(news(), 7)), -1);
  // A result object is what incoming replies are turned into; as something to send it is refused
  // as invalid content.
  EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(std::make_shared<JyApiResultObject>())), 5);
  EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(news(std::string(129, 't')))), 5);
  // Pads the path so that the whole URL is exactly n bytes: the prefix has 17, so 1024 takes 1007
  // of 'x'. n must be at least 17, because the unsigned subtraction would wrap below that. The two
  // sends show that 1024 is still accepted and 1025 is not.
  auto longUrl = [](size_t n) {
    std::string u = "http://a.example/";
    u += std::string(n - u.size(), 'x');
    return JyApiMessage::messageWithObject(JyApiURLObject::objectWithURL(url(u), "t", "d", std::nullopt, 0));
  };
  EXPECT_EQ(JyApi::sendMessage(longUrl(1024)), 0);
  EXPECT_EQ(JyApi::sendMessage(longUrl(1025)), 5);
  EXPECT_EQ(JyApi::sendMessage(text()), 0);
  auto sent = opened(kMessengerBundle);
  // Earlier successful sends were opened in the same bundle, so the last entry is the one
  // belonging to the text just sent. rfind with position 0 tests for a prefix.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().url.rfind("mjyapi://share/to_fri?", 0), 0u);

  // Hwq without support opens the install page and answers 2.
  EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(JyApiHwqObject::objectWithUin("1"))), 2);
}

// 7 means the message was not sent yet but given to a task that fetches the preview. The
// associated task is the mark that stops a second fetch when the message is sent again; without it
// the resend would answer 7 once more.
TEST_F(JyApiSendTest, PreviewByAddressGoesToTheTaskOnce) {
  installMessenger();
  JyApiDatastore::instance().scheme = "JY00000001";
  auto link =
      JyApiNewsObject::objectWithURLPreviewURL(url("http://news.example/a"), "t", "d", url("http://127.0.0.1:9/p"));
  auto m = JyApiMessage::messageWithObject(link);
  EXPECT_EQ(JyApi::sendMessage(m), 7);
  // Once associated with a task, the message goes out as it is.
  m->setAssociatedTask(JyApiTaskDownloadURLObjectPreviewData::make(nullptr));
  EXPECT_EQ(JyApi::sendMessage(m), 0);
}

// 10000 is in the refused list with false and in the accepted list with true, so the flag alone
// turns its answer. 0 and 7 count either way, 7 because the share goes on in a download task.
TEST(JyApiHandOver, ResultsTheSharingPackageCountsAsHandedOver) {
  for (int r : {0, 7}) EXPECT_TRUE(JyApiInterface::shareHandedOver(r, false)) << r;
  for (int r : {-1, 1, 2, 5, 6, 10000}) EXPECT_FALSE(JyApiInterface::shareHandedOver(r, false)) << r;
  for (int r : {0, 7, 10000, 10001}) EXPECT_TRUE(JyApiInterface::shareHandedOver(r, true)) << r;
  for (int r : {-1, 1, 3, 6}) EXPECT_FALSE(JyApiInterface::shareHandedOver(r, true)) << r;
}

// sendReq refuses null and request kinds that are not ours to send with -1. A proper request
// passes sendMessage's own code through, here 1 since no messenger is installed.
TEST_F(JyApiSendTest, InterfaceRequestsAndResponses) {
  EXPECT_EQ(JyApiInterface::sendReq(GetMessageFromJyReq::req()), -1);
  EXPECT_EQ(JyApiInterface::sendReq(nullptr), -1);
  auto resp = SendMessageToJyResp::respWithResult("0", std::nullopt, std::nullopt);
  EXPECT_EQ(JyApiInterface::sendResp(resp), -1);
  EXPECT_EQ(JyApiInterface::sendReq(SendMessageToJyReq::reqWithContent(JyApiTextObject::objectWithText("x"))), 1);
}

TEST_F(JyApiSendTest, IncomingUrlsReachTheDelegate) {
  std::vector<std::shared_ptr<JyBaseResp>> resps;
  std::vector<std::shared_ptr<JyBaseReq>> reqs;
  JyApiInterfaceDelegate d;
  d.onResp = [&](const std::shared_ptr<JyBaseResp>& r) { resps.push_back(r); };
  d.onReq = [&](const std::shared_ptr<JyBaseReq>& r) { reqs.push_back(r); };

  // The right scheme and host are not enough: without the parameters it is no response, and the
  // delegate must not hear of it.
  EXPECT_FALSE(JyApiInterface::handleOpenURL(url("JY00000001://response_from_jy"), &d));
  // The error is plain text, while the other two values are base64: "b2s=" gives "ok" and "eA=="
  // gives "x". The '=' padding belongs to the value.
  const std::string valid = "JY00000001://response_from_jy?error=0&error_description=b2s=&error_extend_info=eA==";
  EXPECT_TRUE(JyApiInterface::handleOpenURL(url(valid), &d));
  ASSERT_EQ(resps.size(), 1u);
  EXPECT_EQ(resps[0]->type, 2);
  EXPECT_EQ(resps[0]->result, "0");
  EXPECT_EQ(resps[0]->errorDescription, "ok");
  EXPECT_EQ(resps[0]->extendInfo, "x");
  // Only the messenger may answer or ask, when the opener is known.
  EXPECT_FALSE(JyApiInterface::handleOpenURL(url(valid), &d, std::string("com.example.evil")));
  EXPECT_TRUE(JyApiInterface::handleOpenURL(url(valid), &d, std::string(kMessengerBundle)));
  // Two answers from three calls: the one with the foreign opener returned false and reached no
  // callback.
  EXPECT_EQ(resps.size(), 2u);
  // A receiver without the methods, or none at all, is no crash.
  JyApiInterfaceDelegate none;
  EXPECT_TRUE(JyApiInterface::handleOpenURL(url(valid), &none));
  EXPECT_TRUE(JyApiInterface::handleOpenURL(url("JY00000001://request_from_jy/pick?x=1"), nullptr));
  EXPECT_TRUE(JyApiInterface::handleOpenURL(url("JY00000001://request_from_jy/pick?x=1"), &d));
  // Only the second request URL had a receiver, hence one entry and not two.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]->type, 0);
}

// First the codes of setShareParam, then the shortening of texts, then which browser
// openWebJyShare picks. The app id stored after the -1 check stays in force for all that follows.
TEST_F(JyApiSendTest, WebShareParametersAndBrowserChoice) {
  auto& kit = JyWebViewKit::instance();
  auto& store = JyApiDatastore::instance();
  openplatform::Params p;
  EXPECT_EQ(kit.setShareParam(*JyApiMessage::messageWithObject(JyApiTextObject::objectWithText("x")), p), 1);
  EXPECT_EQ(
      kit.setShareParam(
          *JyApiMessage::messageWithObject(JyApiURLObject::objectWithURL(std::nullopt, "t", "d", std::nullopt, 0)), p),
      5);
  EXPECT_EQ(kit.setShareParam(*JyApiMessage::messageWithObject(news()), p), -1);
  store.appId = kAppId;

  // Cuts at 39 / 199 UTF-16 units, never inside a character.
  struct Cut {
    // 40 units are kept whole, 41 are cut to 39. The last title has 38 + 2 + 2 = 42 units, since
    // the clef takes a surrogate pair; a cut at 39 would fall inside that pair, so it moves back
    // to 38.
    std::string title;
    std::string want;
  } cuts[] = {{std::string(40, 'a'), std::string(40, 'a')},
              {std::string(41, 'a'), std::string(39, 'a')},
              {std::string(38, 'a') + "𝄞" + "bb", std::string(38, 'a')}};
  for (const auto& c : cuts) {
    openplatform::Params q;
    ASSERT_EQ(kit.setShareParam(*JyApiMessage::messageWithObject(news(c.title)), q), 0);
    EXPECT_EQ(*q.text("title"), c.want);
  }
  auto longSummary = news();
  // 201 units are over the limit and come out as 199. The field is set directly because news()
  // always gives the description "d".
  longSummary->description = std::string(201, 's');
  openplatform::Params q;
  kit.setShareParam(*JyApiMessage::messageWithObject(longSummary), q);
  EXPECT_EQ(q.text("summary")->size(), 199u);
  EXPECT_TRUE(q.contains("sdkv"));

  auto m = JyApiMessage::messageWithObject(news());
  // The reply scheme must be one of the app's schemes.
  auto info = platform::BundleInfo::defaults();
  info.urlTypes.clear();
  platform::Bundle::setMain(info);
  // The browser is present, so the 1 that follows can only come from the bundle having no URL
  // types.
  browser({"dizarazeza"});
  EXPECT_EQ(kit.openWebJyShare(*m), 1);
  platform::Bundle::resetForTesting();
  // No multitasking: 1.
  auto s = JyApiSettings::current();
  s.multitasking = false;
  JyApiSettings::set(s);
  EXPECT_EQ(kit.openWebJyShare(*m), 1);
  JyApiSettings::resetForTesting();
  // The maker's browser, new scheme.
  EXPECT_EQ(kit.openWebJyShare(*m), 0);
  auto got = opened("com.example.browser");
  // Exactly one entry also proves that the two refused attempts before it opened nothing.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].url.rfind("dizarazeza://url=" + JyApiSettings::current().shareWebHost + "/api/check?", 0), 0u)
      << got[0].url;
  // Old scheme on a system before 6: the system browser (absent here: 1).
  browser({"didezuvaza"});
  platform::DeviceOverrides o;
  o.systemVersion = "5.1";
  platform::Device::setOverridesForTesting(o);
  EXPECT_EQ(kit.openWebJyShare(*m), 1);
  // The maker's browser is registered and would have taken the old scheme, so an empty inbox shows
  // it was passed over for the system version.
  EXPECT_TRUE(opened("com.example.browser").empty());
  // The device overrides are process-wide and would otherwise carry 5.1 into later tests.
  platform::Device::resetForTesting();
}

TEST_F(JyApiSendTest, WebShareReplies) {
  JyApiDatastore::instance().appId = kAppId;
  // The reply's parameters sit in the fragment, after '#', behind a scheme made of "vornex" and
  // the app id and the configured auth host.
  const std::string base = "vornex" + kAppId + "://" + JyApiSettings::current().authHost + "/cb?#";
  struct Case {
    std::string query;
    // No value here means the URL is not taken as a reply at all and handleOpenURL gives null, as
    // for the row without an action. In the complete rows the response is percent-encoded JSON:
    // {"ret":0,"msg":"ok"} gives "0" and "ok". A missing ret, text that is not JSON, an unknown
    // result, a second '=' or the byte FF, which is not valid UTF-8, all end as -5.
    std::optional<std::string> error;
    std::optional<std::string> description;
  } cases[] = {
      {"action=share&result=cancel", "-4", "the user give up the current operation"},
      {"result=cancel", std::nullopt, std::nullopt},
      {"action=shareToJy&result=complete&response=%7B%22ret%22%3A0%2C%22msg%22%3A%22ok%22%7D", "0", "ok"},
      {"action=shareToJy&result=complete&response=%7B%22msg%22%3A%22ok%22%7D", "-5", "unknown error"},
      {"action=shareToJy&result=complete&response=not-json", "-5", "unknown error"},
      {"action=shareToJy&result=odd", "-5", "unknown error"},
      {"action=shareToJy&result=cancel=x", "-5", "unknown error"},
      {"action=shareToJy&result=%FF", "-5", "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto m = JyApi::handleOpenURL(url(base + c.query));
    ASSERT_EQ(m != nullptr, c.error.has_value());
    if (!m) continue;
    EXPECT_EQ(m->type, 6u);
    auto r = std::dynamic_pointer_cast<JyApiResultObject>(m->object);
    EXPECT_EQ(r->error, c.error);
    EXPECT_EQ(r->errorDescription, c.description);
  }
  // The reply texts merely appearing elsewhere in a URL are no reply.
  EXPECT_FALSE(JyWebViewKit::canHanleOpenUrlFromSafari(
      url("JY00000001://response_from_jy?x=vornex" + kAppId + "&h=" + JyApiSettings::current().authHost)));
}

// Counts the kit's calls and notes whether each came on the main queue.
struct RecordingWindow : JyWebViewWindow {
  int opens = 0, closes = 0;
  // Combined with each call by and, so a single call off the main queue leaves it false to the
  // end.
  bool allOnMain = true;
  bool open() override {
    ++opens;
    allOnMain = allOnMain && platform::MainQueue::queue()->isCurrent();
    return true;
  }
  void doClose() override {
    ++closes;
    allOnMain = allOnMain && platform::MainQueue::queue()->isCurrent();
  }
};

TEST_F(JyApiSendTest, WebViewRoadDrivesTheHeldWindow) {
  auto& kit = JyWebViewKit::instance();
  kit.openWebKit();  // no window, no timer: nothing
  auto window = std::make_shared<RecordingWindow>();
  kit.webViewKit = window;
  kit.timer = std::make_shared<platform::TimerSource>();
  // A second reference, because openWebKit drops the kit's own; without it there would be nothing
  // left to ask whether the timer was cancelled.
  auto timer = kit.timer;
  kit.openWebKit();
  EXPECT_EQ(window->opens, 1);
  EXPECT_FALSE(kit.timer);
  EXPECT_TRUE(timer->isCancelled());
  // From another thread the window still opens on the main queue, and the call waits for it.
  std::atomic<bool> returned{false};
  // openWebKit blocks this thread until the main queue has opened the window, so the flag is set
  // only after that. It is atomic because the main thread polls it meanwhile.
  std::thread other([&] {
    kit.openWebKit();
    returned = true;
  });
  // The main queue has to run before the join: joining first would leave each thread waiting for
  // the other.
  EXPECT_TRUE(platform::MainQueue::runUntil([&] { return returned.load(); }, std::chrono::seconds(60)));
  other.join();
  EXPECT_EQ(window->opens, 2);

  auto& store = JyApiDatastore::instance();
  store.appId = kAppId;
  store.scheme = "JY00000001";
  const std::string host = JyApiSettings::current().authHost;
  const std::string reply = "vornex" + kAppId + "://" + host + "/cb?#";
  struct Case {
    std::string url;
    // Whether the window must close. Both our own scheme, in any letter case, and the app id
    // scheme count, but only with the auth host and the action shareToJy. The last row carries all
    // the right words inside an ordinary page address and must not match.
    bool closes;
  } cases[] = {
      {reply + "action=shareToJy&result=complete&response=%7B%22ret%22%3A0%7D", true},
      {"jy00000001://" + host + "/cb?#action=shareToJy&result=cancel", true},
      {reply + "action=share&result=cancel", false},
      {"vornex" + kAppId + "://other.example/cb?#action=shareToJy", false},
      {"http://page.example/?#x=vornex" + kAppId + "&h=" + host + "&action=shareToJy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    platform::SystemLogCapture log;
    // One window serves all rows, so the difference is compared and not the total.
    const int before = window->closes;
    platform::UrlRequest request;
    request.url = url(c.url);
    // True for every row: recognising a reply closes the window but does not stop the load.
    EXPECT_TRUE(kit.webViewKitShouldStartLoad(request, platform::WebNavigationType::LinkClicked));
    EXPECT_EQ(window->closes - before, c.closes ? 1 : 0);
    // The response is logged after percent-decoding, so %7B%22ret%22%3A0%7D must appear as
    // {"ret":0}.
    if (c.url.find("result=complete") != std::string::npos) {
      EXPECT_NE(log.text().find("{\"ret\":0}"), std::string::npos) << log.text();
    }
  }
  EXPECT_TRUE(kit.webViewKitShouldStartLoad(platform::UrlRequest{}, platform::WebNavigationType::Other));
  // Checked last so that it covers the open asked for from the other thread and the closes from
  // the table.
  EXPECT_TRUE(window->allOnMain);
}

}  // namespace
