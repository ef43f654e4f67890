// The bridge's tasks against a loopback HTTP peer: preview downloads that give text or an
// oversized picture, the online-status query and its failure.

#include "bridges/messenger/JyApiTask.h"

#include "bridges/messenger/JyApiConverter.h"
#include "platform/image/Image.h"
#include "tests/bridges/messenger/MessengerFixture.h"
#include "tests/peers/HttpPeer.h"

using namespace jyapi;
using namespace messenger_test;
using namespace std::chrono_literals;

namespace {

// Runs the bridge's background tasks against a local HTTP server and checks what arrives in the
// messenger's inbox or at the delegate. A test first sets up the server's reply and, where needed,
// points the host settings at it, then starts the task and runs the main queue until the result is
// there or 60 seconds are over. The fixture installs a messenger and sets a scheme beforehand,
// since a share needs a receiver. Preview bytes are read from the datastore's large data and the
// remaining values from the opened URL.
class JyApiTaskE2E : public MessengerTest {
 protected:
  void SetUp() override {
    MessengerTest::SetUp();
    // This messenger does not answer "mjyopensdkapiV2", so large data stays on the named
    // pasteboard, where getApiLargeData looks for it.
    installMessenger({"ruz", "mjyapi"});
    JyApiDatastore::instance().scheme = "JY00000001";
  }
  // Shares a news object whose preview is at `path`, waits for it to reach the messenger and
  // answers the preview bytes it carried on the large-data pasteboard.
  std::optional<size_t> shareWithPreviewAt(const std::string& path) {
    auto news = JyApiNewsObject::objectWithURLPreviewURL(platform::Url::parse("http://news.example/a"), "t", "d",
                                                         platform::Url::parse(peer_.url(path)));
    EXPECT_EQ(JyApi::sendMessage(JyApiMessage::messageWithObject(news)), 7);
    std::vector<platform::OpenedAppUrl> got;
    platform::MainQueue::runUntil(
        [&] {
          got = platform::AppUrls::takeInbox(kMessengerBundle);
          return !got.empty();
        },
        60s);
    // A timeout or more than one opened URL gives no value, which is different from 0: that means
    // the share arrived but carried no preview.
    if (got.size() != 1) return std::nullopt;
    auto large = JyApiDatastore::instance().getApiLargeData();
    if (!large) return std::nullopt;
    auto it = large->find("previewimagedata");
    return it == large->end() ? 0 : it->second.data()->size();
  }
  kuile::test::HttpPeer peer_;
};

TEST_F(JyApiTaskE2E, TextOrOversizedPreviewSendsWithoutIt) {
  peer_.serve("/text", kuile::test::HttpReply::ok("not a picture", "text/plain"));
  EXPECT_EQ(shareWithPreviewAt("/text"), 0u);
  // A picture over 1 MiB: the share still goes, without the preview.
  std::vector<uint8_t> noise(1200 * 1200 * 4);
  uint32_t x = 12345;
  // The fixed seed gives the same picture on each run. The top byte is taken because the low bits
  // of such a generator repeat after short periods.
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  const auto big = *platform::Image(1200, 1200, noise).jpegData(1.0);
  // Makes sure the picture really is over the limit; otherwise the test could pass or fail for
  // another reason.
  ASSERT_GT(big.size(), 1048576u);
  peer_.serve("/big.jpg", kuile::test::HttpReply::ok(std::string(big.begin(), big.end()), "image/jpeg"));
  EXPECT_EQ(shareWithPreviewAt("/big.jpg"), 0u);
  EXPECT_EQ(JyApiTask::runningTask(), nullptr);
}

TEST_F(JyApiTaskE2E, UploadTaskPutsTheReturnedAddressIntoTheShare) {
  auto settings = JyApiSettings::current();
  // The host must be changed before the task is posted, or the upload would not reach the local
  // server.
  settings.uploadHost = peer_.url("");
  JyApiSettings::set(settings);
  peer_.serve("/jyconnectopen/upload_share_image",
              kuile::test::HttpReply::ok(R"({"result":{"url":"http://img.example/t.jpg"}})", "application/json"));
  const auto jpeg = *platform::Image::filled(400, 200, 9, 9, 9)->jpegData(0.9);
  auto news = JyApiNewsObject::objectWithURL(platform::Url::parse("http://news.example/u"), "t", "d", jpeg);
  // The upload task is posted directly, so this test does not depend on when sendMessage would
  // choose it.
  JyApiTaskUploadURLObjectPreviewData::make(JyApiMessage::messageWithObject(news))->postOnMainThread();
  std::vector<platform::OpenedAppUrl> got;
  ASSERT_TRUE(platform::MainQueue::runUntil(
      [&] {
        got = platform::AppUrls::takeInbox(kMessengerBundle);
        return !got.empty();
      },
      60s));
  auto q = JyApiURLDecoder::decoderWithText(got[0].url)->queryItem;
  // The address comes from result.url in the server's reply and travels base64-encoded in the
  // query, taking the place of the preview bytes.
  EXPECT_EQ(UTF8StringWithBase64String(q["previewimageUrl"]), "http://img.example/t.jpg");
  const auto seen = peer_.requests().back();
  EXPECT_EQ(seen.method, "POST");
  // The picture is sent as a form field, and the server finds it under this name.
  EXPECT_NE(seen.body.find("name=\"share_image\""), std::string::npos);
}

TEST_F(JyApiTaskE2E, OnlineStatusReachesTheDelegateAndAFailureSaysNothing) {
  auto settings = JyApiSettings::current();
  settings.onlineStatusHost = peer_.url("");
  JyApiSettings::set(settings);
  peer_.serve("/getonline", kuile::test::HttpReply::ok("xxxxxxxxxx1;xxxxxxxxxx0;", "text/plain"));
  auto delegate = std::make_shared<JyApiInterfaceDelegate>();
  std::vector<std::map<std::string, std::string>> answers;
  delegate->isOnlineResponse = [&](const std::map<std::string, std::string>& a) { answers.push_back(a); };
  JyApiInterface::getJyUinOnlineStatues({"111", "222"}, delegate);
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !answers.empty(); }, 60s));
  // The reply lists states without numbers, so the first entry belongs to "111" and the second to
  // "222", in the order asked.
  EXPECT_EQ(answers[0], (std::map<std::string, std::string>{{"111", "YES"}, {"222", "NO"}}));
  EXPECT_EQ(peer_.requests().back().target, "/getonline?Type=1&111:222:");

  peer_.serve("/getonline", kuile::test::HttpReply::dropped());
  JyApiInterface::getJyUinOnlineStatues({"111"}, delegate);
  // The count includes the earlier successful query, so 2 means that the failing one has arrived.
  // Then the task must end and the queue run dry; checking the answers sooner would pass even if a
  // late answer were still to come.
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return peer_.requestCount("/getonline") == 2; }, 60s));
  ASSERT_TRUE(platform::MainQueue::runUntil([&] { return JyApiTask::runningTask() == nullptr; }, 60s));
  platform::MainQueue::runUntilIdle();
  EXPECT_EQ(answers.size(), 1u);
}

}  // namespace
