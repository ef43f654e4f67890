#include "app/ShareHooks.h"

#include <random>

#include "bridges/chat/LmoApi.h"
#include "bridges/messenger/JyApi.h"
#include "bridges/messenger/JyApiDatastore.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/AppFolders.h"
#include "platform/image/Image.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/PropertyList.h"
#include "platform/share/ShareSheet.h"
#include "platform/ui/AlertView.h"
#include "platform/urls/AppUrls.h"
#include "tests/app/AppFixture.h"

namespace {
using namespace platform;
using Dict = PlistValue::Dictionary;

class ShareHooksTest : public kuile::test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ShareService::resetForTesting();
    AlertView::resetForTesting();
    lumo::LmoApi::resetForTesting();
    jyapi::JyApi::resetForTesting();
    installShareHooks(AppHooks::shared());
  }
  void TearDown() override {
    ShareService::resetForTesting();
    AlertView::resetForTesting();
    lumo::LmoApi::resetForTesting();
    jyapi::JyApi::resetForTesting();
    AppFixture::TearDown();
  }
};

// Without the other apps on the device every bound target fails its share, and the microblog
// target (no client package) answers "not installed".
TEST_F(ShareHooksTest, LaunchBindsTheTargetsToTheBridges) {
  launch();
  EXPECT_EQ(lumo::LmoApi::registeredAppId(), AppSettings::defaults().chatAppId);
  for (int type : {24, 6, 23, 22, 1}) {
    std::optional<ShareResponseState> state;
    std::optional<ShareError> error;
    ShareContent content;
    content.title = "t";
    content.url = "https://kuile.example/";
    ShareService::shared().shareContent(type, content, true,
                                        [&](int, ShareResponseState s, const std::optional<ShareError>& e, bool) {
                                          state = s;
                                          error = e;
                                        });
    ASSERT_TRUE(state) << type;
    EXPECT_EQ(*state, ShareResponseStateFail) << type;
    if (type == 1 || type == 22 || type == 23) {
      EXPECT_EQ(error->code, kShareErrorNotInstalled) << type;
    }
  }
}

TEST_F(ShareHooksTest, UrlsNoTargetKnowsAreNotTaken) {
  launch();
  for (const char* text : {"https://kuile.example/x", "kuile://anything", "lumo0000://oauth?code=1"}) {
    EXPECT_FALSE(delegate->openURL(Application::shared(), Url::parse(text), std::string("other.app"), {})) << text;
  }
}

// The other apps are installed, played here in the test's process: their URL schemes are registered
// and their records are read and written on the pasteboards by hand.
class ShareHandOffTest : public ShareHooksTest {
 protected:
  void SetUp() override {
    ShareHooksTest::SetUp();
    ASSERT_TRUE(AppUrls::registerSchemes("com.example.lumo", {"lumo", "lumova"}));
    ASSERT_TRUE(
        AppUrls::registerSchemes("com.vornex.ruz", {"ruz", "mjyapi", "mjyapiwallet", "mjyhwq", "mjyopensdkapiV2"}));
    launch();
    appId = *lumo::LmoApi::registeredAppId();
  }

  struct Result {
    std::optional<ShareResponseState> state;
    std::optional<ShareError> error;
  };
  std::shared_ptr<Result> share(int type, std::optional<std::string> imageUrl = std::nullopt) {
    auto result = std::make_shared<Result>();
    ShareContent content;
    content.title = "t" + std::to_string(type);
    content.url = "https://kuile.example/" + std::to_string(type);
    content.image = ShareImageAttachment::withUrl(std::move(imageUrl));
    ShareService::shared().shareContent(type, content, true,
                                        [result](int, ShareResponseState s, const std::optional<ShareError>& e, bool) {
                                          result->state = s;
                                          result->error = e;
                                        });
    EXPECT_TRUE(
        MainQueue::runUntil([] { return ShareService::shared().picturesLoading() == 0; }, std::chrono::seconds(20)));
    MainQueue::runUntilIdle();
    return result;
  }

  // The chat record this app left on the general pasteboard.
  std::optional<Dict> chatRecord() {
    auto bytes = Pasteboard::generalPasteboard()->dataForPasteboardType("content");
    auto root = bytes ? readPropertyList(*bytes) : PlistResult<PlistValue>::failure("none");
    if (!root || !root->dictionary() || !root->dictionary()->contains(appId)) return std::nullopt;
    const PlistValue& entry = root->dictionary()->at(appId);
    return entry.dictionary() ? std::optional<Dict>(*entry.dictionary()) : std::nullopt;
  }
  static std::string text(const std::optional<Dict>& d, const char* key) {
    auto it = d ? d->find(key) : Dict::const_iterator{};
    return d && it != d->end() && it->second.string() ? *it->second.string() : "";
  }

  // The chat app answers the share it was handed with `result`.
  void chatAnswers(const std::string& result) {
    const Dict answer{{"command", PlistValue("2020")},
                      {"result", PlistValue(result)},
                      {"returnFromApp", PlistValue("1")},
                      {"sdkver", PlistValue("1.4.3")}};
    ASSERT_TRUE(Pasteboard::generalPasteboard()->setData(
        *writePropertyList(PlistValue(Dict{{appId, PlistValue(answer)}}), PlistFormat::Binary), "content"));
    EXPECT_TRUE(delegate->openURL(Application::shared(), Url::parse(appId + "://platformId=lumo"),
                                  std::string("com.example.lumo"), {}));
    MainQueue::runUntilIdle();
  }

  ScopedManualClock clock;
  std::string appId;
};

// A second share waits until the other app answered the first (so it cannot replace the record the
// first left), and goes when the answer comes or when the wait for it runs out.
TEST_F(ShareHandOffTest, ASecondShareWaitsForTheAnswerToTheFirst) {
  auto timeline = share(ShareTypeChatTimeline);
  EXPECT_FALSE(timeline->state);  // handed over, no answer yet
  EXPECT_EQ(text(chatRecord(), "scene"), "1");
  EXPECT_EQ(sharesWaitingInLine(), 0u);  // handed over: the one in flight is not in line
  EXPECT_TRUE(shareAwaitingAnswer());    // but its answer is still to come
  auto conversation = share(ShareTypeChatConversation);
  auto messenger = share(ShareTypeMessenger);
  EXPECT_FALSE(conversation->state);
  EXPECT_EQ(text(chatRecord(), "title"), "t23");  // the first record stays for the chat app
  EXPECT_EQ(sharesWaitingInLine(), 2u);

  chatAnswers("0");
  EXPECT_EQ(timeline->state, ShareResponseStateSuccess);
  EXPECT_FALSE(conversation->state);
  EXPECT_EQ(sharesWaitingInLine(), 1u);
  EXPECT_EQ(text(chatRecord(), "title"), "t22");
  EXPECT_EQ(text(chatRecord(), "scene"), "0");

  // No answer: the wait runs out, the share is reported failed and the next one goes.
  clock.advance(std::chrono::seconds(31));
  MainQueue::runUntilIdle();
  ASSERT_EQ(conversation->state, ShareResponseStateFail);
  EXPECT_EQ(conversation->error->code, -1);
  EXPECT_FALSE(messenger->state);  // handed to the messenger, waiting for its answer
  EXPECT_EQ(sharesWaitingInLine(), 0u);
  chatAnswers("0");  // an answer from another app does not end it
  EXPECT_FALSE(messenger->state);
  EXPECT_TRUE(shareAwaitingAnswer());
  // Until its own wait runs out.
  clock.advance(std::chrono::seconds(31));
  MainQueue::runUntilIdle();
  EXPECT_EQ(messenger->state, ShareResponseStateFail);
  EXPECT_FALSE(shareAwaitingAnswer());
}

// The messenger's answer is the share's result: a share the person gave up is cancelled (no alert),
// any other refusal a failure with its code.
TEST_F(ShareHandOffTest, TheMessengersAnswerIsTheResult) {
  const std::string scheme = *jyapi::JyApiDatastore::instance().scheme;
  struct Case {
    const char* error;
    ShareResponseState state;
    int code;
  };
  for (const Case& c : {Case{"0", ShareResponseStateSuccess, 0}, Case{"-4", ShareResponseStateCancel, 0},
                        Case{"-3", ShareResponseStateFail, -3}, Case{"x", ShareResponseStateFail, -1}}) {
    auto result = share(c.error == std::string("-4") ? ShareTypeSocialSpace : ShareTypeMessenger);
    ASSERT_FALSE(result->state) << c.error;
    EXPECT_TRUE(shareAwaitingAnswer()) << c.error;
    // "ZG9uZQ==" is "done".
    EXPECT_TRUE(
        delegate->openURL(Application::shared(),
                          Url::parse(scheme + "://response_from_jy?error=" + c.error + "&error_description=ZG9uZQ=="),
                          std::string("com.vornex.ruz"), {}));
    MainQueue::runUntilIdle();
    ASSERT_EQ(result->state, c.state) << c.error;
    EXPECT_FALSE(shareAwaitingAnswer()) << c.error;
    if (c.state == ShareResponseStateFail) {
      EXPECT_EQ(result->error->code, c.code) << c.error;
    }
  }
}

// The chat record takes a thumbnail of at most 32 KiB: a larger picture is scaled down, bytes that
// are no picture are left out, and the share goes either way.
TEST_F(ShareHandOffTest, ChatSharesCarryAThumbnailOfThePicture) {
  std::mt19937 noise(7);
  std::vector<uint8_t> rgba(600 * 400 * 4);
  for (auto& b : rgba) b = static_cast<uint8_t>(noise());
  const auto large = Image(600, 400, rgba).pngData();
  ASSERT_TRUE(large && large->size() > 32768);
  const auto folder = AppFolders::home();
  ASSERT_TRUE(writeFileAtomically(folder / "large.png", *large));
  ASSERT_TRUE(writeFileAtomically(folder / "text.png", std::string_view("not a picture")));

  auto first = share(ShareTypeChatConversation, "file://" + (folder / "large.png").string());
  auto record = chatRecord();
  ASSERT_TRUE(record && record->contains("thumbData"));
  const auto& thumb = *record->at("thumbData").data();
  EXPECT_LE(thumb.size(), 32768u);
  const auto small = Image::fromData(thumb);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width(), 150u);
  EXPECT_EQ(small->height(), 100u);
  chatAnswers("0");
  EXPECT_EQ(first->state, ShareResponseStateSuccess);

  auto second = share(ShareTypeChatConversation, "file://" + (folder / "text.png").string());
  record = chatRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(text(record, "command"), "1010");
  EXPECT_FALSE(record->contains("thumbData"));
  chatAnswers("-2");
  EXPECT_EQ(second->state, ShareResponseStateFail);
}

}  // namespace
