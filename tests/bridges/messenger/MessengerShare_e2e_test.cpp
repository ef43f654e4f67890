// The messenger bridge against a messenger app in another process (the second app playing it):
// the registration it reads, text, news and image shares it takes from the URL and the pasteboard,
// its answers back through our URL to onResp; previews fetched from a loopback peer or given up
// after five seconds; and with the messenger gone, a link share through the maker's browser, whose
// reply comes back as a share result.

#include <fstream>
#include <sstream>

#include "bridges/messenger/JyApi.h"
#include "bridges/messenger/JyApiDatastore.h"
#include "platform/app/Application.h"
#include "platform/image/Image.h"
#include "tests/bridges/messenger/MessengerFixture.h"
#include "tests/peers/HttpPeer.h"

using namespace jyapi;
using namespace messenger_test;
using namespace std::chrono_literals;

namespace {

// Sends shares to helper processes that act as messenger or browser, and compares what they logged
// with what was sent. An answer travels back as a URL: the receiver hands it to the application,
// its delegate to JyApiInterface, and onResp appends it to resps_, from which nextAnswer takes
// them in order. This needs the main queue to run, which nextAnswer does while it waits. A
// helper's log is read only after that process has ended, so it is complete.
const std::string kAppId(platform::BundleInfo::kOpenPlatformAppId);

// Passes the opener along with the URL, because handleOpenURL refuses answers from a known opener
// other than the messenger.
class BridgeAppDelegate : public platform::ApplicationDelegate {
 public:
  bool openURL(platform::Application&, const std::optional<platform::Url>& url,
               const std::optional<std::string>& source, const std::any&) override {
    return JyApiInterface::handleOpenURL(url, &bridge, source);
  }
  // Public so that the fixture can fill in onResp; handleOpenURL gets its address, so the delegate
  // has to stay alive while URLs can arrive.
  JyApiInterfaceDelegate bridge;
};

class MessengerShareE2E : public MessengerTest {
 protected:
  // The delegate and our schemes are in place before the receiver starts, so an incoming URL finds
  // someone to take it. The scheme comes from the bundle's "jy" URL type, which must exist and
  // hold at least one entry, and is the callback expected in the helper's log.
  void SetUp() override {
    MessengerTest::SetUp();
    platform::AppUrls::unregisterApp(kMessengerBundle);
    platform::Application::resetForTesting();
    delegate_ = std::make_shared<BridgeAppDelegate>();
    delegate_->bridge.onResp = [this](const std::shared_ptr<JyBaseResp>& r) { resps_.push_back(r); };
    platform::Application::shared().setDelegate(delegate_);
    ASSERT_TRUE(platform::AppUrls::registerMainBundleSchemes());
    receiver_ = platform::AppUrlReceiver::start();
    ASSERT_TRUE(receiver_);
    scheme_ = platform::Bundle::main().schemesForURLType("jy")->front();
    JyApi::registerPluginWithId(scheme_);
    JyApi::registerReZevudivAppId(kAppId);
    JyApi::registerReZevudivOpenId(std::string("OPENID7"));
  }
  // Stops the receiver first, so no URL is delivered while the application and the bridge are
  // being reset.
  void TearDown() override {
    receiver_.reset();
    platform::Application::resetForTesting();
    MessengerTest::TearDown();
  }

  // Waits for one more answer than has been read, so one that arrived early is returned at once
  // and none is skipped. After 60 seconds without one the expectation fails and null comes back,
  // which callers check before they use it.
  std::shared_ptr<JyBaseResp> nextAnswer() {
    const size_t want = seen_ + 1;
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return resps_.size() >= want; }, 60s));
    if (resps_.size() < want) return nullptr;
    return resps_[seen_++];
  }
  static std::shared_ptr<SendMessageToJyReq> req(std::shared_ptr<JyApiObject> o) {
    return SendMessageToJyReq::reqWithContent(std::move(o));
  }
  static std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::shared_ptr<BridgeAppDelegate> delegate_;
  std::unique_ptr<platform::AppUrlReceiver> receiver_;
  std::vector<std::shared_ptr<JyBaseResp>> resps_;
  // How many answers have been read, and so the index of the next one in resps_.
  size_t seen_ = 0;
  std::string scheme_;
};

TEST_F(MessengerShareE2E, SharesReachTheMessengerAndItsAnswersComeBack) {
  std::string record;
  // Another process looks up our registration by bundle id, which shows the record is readable
  // outside this app and is there just once.
  ASSERT_EQ(home_.runSecondApp({"messenger-registration", "com.vornex.tolvadex"}, &record), 0);
  EXPECT_NE(record.find("scheme=" + scheme_ + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("records=1\n"), std::string::npos) << record;

  kuile::test::HttpPeer peer;
  const auto jpeg = *platform::Image::filled(32, 16, 10, 200, 30)->jpegData(0.9);
  // The helper logs the preview's size, so serving a known JPEG lets the log prove that its bytes
  // were attached.
  peer.serve("/p.jpg", kuile::test::HttpReply::ok(std::string(jpeg.begin(), jpeg.end()), "image/jpeg"));
  auto slow = kuile::test::HttpReply::ok("late", "text/plain");
  slow.delay = 10000ms;  // well past the moment the clock is moved, even on a loaded machine
  peer.serve("/slow", slow);

  const auto log = home_.shared() / "fake-messenger.log";
  // The share entries are the scripted answers, one for each of the five shares below in order:
  // text, news, image, fetched and silent. The second is -2, which is what the news share expects
  // back. Adding or moving a share means changing this list too.
  const pid_t messenger = home_.startSecondApp(
      {"messenger-serve", log.string(), "60000", "0", "share:0", "share:-2", "share:0", "share:0", "share:0"});
  ASSERT_GT(messenger, 0);
  // The helper needs time to register its schemes; a share sent earlier would find no messenger
  // installed.
  ASSERT_TRUE(platform::MainQueue::runUntil([] { return JyApi::isJyInstalled(); }, 60s));

  EXPECT_EQ(JyApiInterface::sendReq(req(JyApiTextObject::objectWithText("hello messenger"))), 0);
  auto answer = nextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, 2);
  EXPECT_EQ(answer->result, "0");
  EXPECT_EQ(answer->errorDescription, "done");
  EXPECT_EQ(answer->extendInfo, "x");

  // The preview is given as 300 bytes and the object has no data, which the log later shows as
  // data=0 preview=300.
  auto news = JyApiNewsObject::objectWithURL(platform::Url::parse("http://news.example/a?b=1"), "News", "d",
                                             jyapi::Bytes(300, 7));
  EXPECT_EQ(JyApiInterface::sendReq(req(news)), 0);
  ASSERT_TRUE((answer = nextAnswer()));
  EXPECT_EQ(answer->result, "-2");

  auto image = JyApiExtendObject::objectWithData<JyApiImageObject>(jpeg, jyapi::Bytes(20, 1), "Picture", std::nullopt);
  EXPECT_EQ(JyApiInterface::sendReq(req(image)), 0);
  ASSERT_TRUE(nextAnswer());

  // A preview given by address is fetched first, then the share goes with it.
  auto fetched = JyApiNewsObject::objectWithURLPreviewURL(platform::Url::parse("http://news.example/f"), "Fetched", "d",
                                                          platform::Url::parse(peer.url("/p.jpg")));
  // 7 says the fetch has begun; the share itself is confirmed by the answer that follows.
  EXPECT_EQ(JyApiInterface::sendReq(req(fetched)), 7);
  ASSERT_TRUE(nextAnswer());
  // After the download the message is sent again, and this shows that the resend does not fetch
  // again.
  EXPECT_EQ(peer.requestCount("/p.jpg"), 1u);

  // A silent preview address: five seconds on the clock, then the share goes without it.
  {
    // Time stands still for the bridge until advance is called, so the five seconds pass without
    // real waiting.
    platform::ScopedManualClock clock;
    auto silent = JyApiNewsObject::objectWithURLPreviewURL(platform::Url::parse("http://news.example/s"), "Silent", "d",
                                                           platform::Url::parse(peer.url("/slow")));
    EXPECT_EQ(JyApiInterface::sendReq(req(silent)), 7);
    // The request must be at the peer before the clock moves; otherwise the test would not cover a
    // fetch that is under way.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return peer.requestCount("/slow") >= 1; }, 60s));
    // 4900 ms is just short of the limit: due work gets its chance to run, and no unread answer
    // may exist. The next 100 ms reach 5000 and release the share.
    clock.advance(4900ms);
    platform::MainQueue::runUntilIdle();
    EXPECT_EQ(resps_.size(), seen_);
    clock.advance(100ms);
    ASSERT_TRUE(nextAnswer());
  }
  // The helper ends once its scripted answers are used up, so the log is complete from here on.
  EXPECT_EQ(kuile::test::waitProcess(messenger), 0);

  const std::string lines = readAll(log);
  EXPECT_NE(lines.find("share mjyapi://share/to_fri file_type=text title= shareType=0 callback=" + scheme_ +
                       " text=hello messenger"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("file_type=news title=News shareType=0 callback=" + scheme_ +
                       " link=http://news.example/a?b=1 data=0 preview=300 named"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("file_type=img title=Picture shareType=0 callback=" + scheme_ +
                       " data=" + std::to_string(jpeg.size()) + " preview=20 named"),
            std::string::npos)
      << lines;
  // The preview is as long as the served JPEG, so the fetched picture was attached at its full
  // size.
  EXPECT_NE(lines.find("title=Fetched shareType=0 callback=" + scheme_ +
                       " link=http://news.example/f data=0 preview=" + std::to_string(jpeg.size())),
            std::string::npos)
      << lines;
  // preview=0 shows that the share went out without waiting for the late reply, whose body would
  // have been four bytes.
  EXPECT_NE(lines.find("title=Silent shareType=0 callback=" + scheme_ + " link=http://news.example/s data=0 preview=0"),
            std::string::npos)
      << lines;
  EXPECT_EQ(peer.requestCount("/slow"), 1u);

  // The messenger is gone: a link share goes through the maker's browser and its reply returns.
  platform::AppUrls::unregisterApp(kMessengerBundle);
  const auto browserLog = home_.shared() / "fake-browser.log";
  // The address the fake browser answers to: the app id scheme and auth host by which the bridge
  // recognises a web share reply.
  const std::string replyBase = "vornex" + kAppId + "://" + JyApiSettings::current().authHost + "/share";
  const pid_t browser =
      home_.startSecondApp({"browser-serve", browserLog.string(), "60000", replyBase, "complete"}, "browser");
  // Waits for the browser's scheme to be registered, since without a browser the share would
  // answer 1.
  ASSERT_TRUE(platform::MainQueue::runUntil([] { return JyOpenApiUtility::canOpenURL("dizarazeza://"); }, 60s));
  EXPECT_EQ(JyApiInterface::sendReq(req(JyApiNewsObject::objectWithURL(platform::Url::parse("http://news.example/w"),
                                                                       "Web", "d", std::nullopt))),
            0);
  ASSERT_TRUE((answer = nextAnswer()));
  // The web reply reaches onResp like a messenger answer, so callers need not know which road the
  // share took.
  EXPECT_EQ(answer->result, "0");
  EXPECT_EQ(answer->errorDescription, "ok");
  EXPECT_EQ(kuile::test::waitProcess(browser), 0);
  const std::string opened = readAll(browserLog);
  EXPECT_NE(opened.find("opened dizarazeza://url=" + JyApiSettings::current().shareWebHost + "/api/check?"),
            std::string::npos)
      << opened;
  // The shared link is percent-encoded as a parameter value, so its own ':' and '/' cannot be
  // mistaken for parts of the outer URL.
  EXPECT_NE(opened.find("targeturl=http%3A%2F%2Fnews.example%2Fw"), std::string::npos) << opened;
}

TEST_F(MessengerShareE2E, AnotherAppRegisteringAtTheSameTimeKeepsBothRecords) {
  // Both apps rewrite the one list many times over, at once; each must find its record in the end.
  const pid_t other = home_.startSecondApp({"plugin-register", "com.example.other", "JYOTHER", "40"});
  ASSERT_GT(other, 0);
  // Registers the same scheme 40 times; records=1 below shows that a repeat replaces the record
  // and does not add another.
  for (int round = 0; round < 40; ++round) JyApi::registerPluginWithId(scheme_);
  // Both writers must be done before either record is read, or the lookup could see a state
  // between two writes.
  ASSERT_EQ(kuile::test::waitProcess(other), 0);
  std::string ours, theirs;
  ASSERT_EQ(home_.runSecondApp({"messenger-registration", "com.vornex.tolvadex"}, &ours), 0);
  EXPECT_NE(ours.find("scheme=" + scheme_ + "\n"), std::string::npos) << ours;
  EXPECT_NE(ours.find("records=1\n"), std::string::npos) << ours;
  ASSERT_EQ(home_.runSecondApp({"messenger-registration", "com.example.other"}, &theirs), 0);
  // The other app's schemes are numbered from 0, so 39 is its fortieth and last write; an earlier
  // number would mean a lost update.
  EXPECT_NE(theirs.find("scheme=JYOTHER-39\n"), std::string::npos) << theirs;
  EXPECT_NE(theirs.find("records=1\n"), std::string::npos) << theirs;
}

}  // namespace
