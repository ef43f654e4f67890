// The chat bridge against a chat app in another process (the second app playing it): the
// registration it reads, shares it answers through a record and our URL, authorisations granted,
// refused and forged, and a payment, under both system-version branches. URLs come back through
// the machine's app-URL delivery and the application's open-URL path, as they do in the app.

#include <fstream>
#include <sstream>

#include "bridges/chat/LmoApi.h"
#include "platform/app/Application.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/image/Image.h"
#include "platform/urls/AppUrls.h"
#include "tests/bridges/chat/ChatFixture.h"

using namespace lumo;
using namespace chat_test;
using namespace std::chrono_literals;

namespace {

const std::string kAppId(platform::BundleInfo::kChatAppId);

// The app's delegate, as far as the chat bridge goes: every URL goes to the bridge.
class BridgeAppDelegate : public platform::ApplicationDelegate {
 public:
  bool openURL(platform::Application&, const std::optional<platform::Url>& url,
               const std::optional<std::string>& source, const std::any&) override {
    sources.push_back(source.value_or("-"));
    return url && LmoApi::handleOpenURL(*url, &bridge);
  }
  LmoApiDelegate bridge;
  std::vector<std::string> sources;
};

class ChatBridgeE2E : public ChatTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    useSystem(GetParam());
    platform::Application::resetForTesting();
    delegate_ = std::make_shared<BridgeAppDelegate>();
    delegate_->bridge.onResp = [this](const std::shared_ptr<BaseResp>& r) { resps_.push_back(r); };
    platform::Application::shared().setDelegate(delegate_);
    ASSERT_TRUE(platform::AppUrls::registerMainBundleSchemes());
    receiver_ = platform::AppUrlReceiver::start();
    ASSERT_TRUE(receiver_);
  }
  void TearDown() override {
    receiver_.reset();
    platform::Application::resetForTesting();
    platform::MainQueue::resetForTesting();
    ChatTest::TearDown();
  }

  std::shared_ptr<BaseResp> nextAnswer() {
    const size_t want = seen_ + 1;
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return resps_.size() >= want; }, 60s));
    if (resps_.size() < want) return nullptr;
    return resps_[seen_++];
  }

  bool seven() const { return std::string(GetParam()) != "6.1.3"; }

  std::shared_ptr<BridgeAppDelegate> delegate_;
  std::unique_ptr<platform::AppUrlReceiver> receiver_;
  std::vector<std::shared_ptr<BaseResp>> resps_;
  size_t seen_ = 0;
};

TEST_P(ChatBridgeE2E, RegisterShareAuthoriseAndPayWithTheChatApp) {
  // Registration, read back by the other app.
  ASSERT_TRUE(LmoApi::registerApp(kAppId, std::string("Kuile companion")));
  std::string entry;
  ASSERT_EQ(home_.runSecondApp({"chat-registration", kAppId}, &entry), 0);
  EXPECT_NE(entry.find("appID=" + kAppId + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("appDescriptionSDK=Kuile companion\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("appIdentifier=com.vornex.tolvadex\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("laststLaunchTime="), std::string::npos) << entry;

  const auto log = home_.shared() / "fake-chat.log";
  const pid_t chat = home_.startSecondApp({"chat-serve", kAppId, seven() ? "7" : "6", log.string(), "60000", "share:0",
                                           "share:-2", "auth:code:C0DE==", "auth:deny", "auth:wrong-state", "pay:-2"});
  ASSERT_GT(chat, 0);
  ASSERT_TRUE(platform::MainQueue::runUntil([] { return LmoApi::isLmoAppInstalled(); }, 60s));
  EXPECT_TRUE(LmoApi::isLmoAppSupportApi());

  // A text share, answered with success.
  SendMessageToLmoReq text;
  text.bText = true;
  text.text = "hello from kuile";
  text.scene = 1;
  ASSERT_TRUE(LmoApi::sendReq(&text));
  auto answer = nextAnswer();
  ASSERT_TRUE(std::dynamic_pointer_cast<SendMessageToLmoResp>(answer));
  EXPECT_EQ(answer->errCode, 0);
  EXPECT_EQ(LmoApi::conversationAccount(), "conversation-7");

  // An image share: its bytes travel on the file pasteboard below 7, inside the record from 7.
  auto image = LmoImageObject::object();
  image->imageData = std::vector<uint8_t>(3000, 0x5a);
  auto message = LmoMediaMessage::message();
  message->title = "picture";
  auto thumb = platform::Image::filled(16, 16, 200, 0, 0);
  message->setThumbImage(&*thumb);
  message->mediaObject = image;
  SendMessageToLmoReq media;
  media.message = message;
  ASSERT_TRUE(LmoApi::sendReq(&media));
  answer = nextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->errCode, -2);

  // Authorisation: granted, refused, and a forged answer with another state.
  SendAuthReq auth;
  auth.scope = "snsapi_userinfo";
  auth.state = "s1";
  ASSERT_TRUE(LmoApi::auth(&auth));
  auto granted = std::dynamic_pointer_cast<SendAuthResp>(nextAnswer());
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->errCode, 0);
  EXPECT_EQ(granted->code, "C0DE==");
  EXPECT_EQ(granted->state, "s1");

  auth.state = "s2";
  ASSERT_TRUE(LmoApi::auth(&auth));
  auto refused = std::dynamic_pointer_cast<SendAuthResp>(nextAnswer());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->errCode, -4);
  EXPECT_FALSE(refused->code);

  auth.state = "s3";
  ASSERT_TRUE(LmoApi::auth(&auth));
  auto forged = std::dynamic_pointer_cast<SendAuthResp>(nextAnswer());
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->errCode, -1);
  EXPECT_FALSE(forged->code);

  PayReq pay;
  pay.nonceStr = "n1";
  pay.package = "Sign=Pay";
  pay.partnerId = "p";
  pay.prepayId = "pp";
  pay.timeStamp = 1700000000;
  pay.sign = "sg";
  ASSERT_TRUE(LmoApi::safeSendReq(&pay));
  auto paid = std::dynamic_pointer_cast<PayResp>(nextAnswer());
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->errCode, -2);
  EXPECT_EQ(paid->returnKey, "rk");

  EXPECT_EQ(kuile::test::waitProcess(chat), 0);
  for (const auto& s : delegate_->sources) EXPECT_EQ(s, "com.example.lumo");

  std::ifstream in(log);
  std::stringstream seen;
  seen << in.rdbuf();
  const std::string lines = seen.str();
  EXPECT_NE(lines.find("url lumova://app/" + kAppId + "/sendreq/? from com.vornex.tolvadex"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("record command=1020 title=hello from kuile scene=1 objectType= sdkver=1.4.3 returnFromApp=0 "
                       "result=1 file=0"),
            std::string::npos)
      << lines;
  EXPECT_NE(
      lines.find(
          "record command=1010 title=picture scene=0 objectType=2 sdkver=1.4.3 returnFromApp=0 result=1 file=3000"),
      std::string::npos)
      << lines;
  EXPECT_NE(lines.find("auth scope=snsapi_userinfo state=s1"), std::string::npos) << lines;
  // Below 7 the authorisation travels as a 1030 record; from 7 in the URL alone.
  EXPECT_EQ(lines.find("record command=1030") != std::string::npos, !seven()) << lines;
  EXPECT_NE(lines.find("pay nonceStr=n1 timeStamp=1700000000 signType=SHA1"), std::string::npos) << lines;
}

INSTANTIATE_TEST_SUITE_P(SystemVersions, ChatBridgeE2E, ::testing::Values("6.1.3", "7.0"),
                         [](const auto& info) { return std::string(info.param[0] == '6' ? "Below7" : "From7"); });

}  // namespace
