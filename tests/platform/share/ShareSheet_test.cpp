/*
 * Drives the share service through its two routes, the direct share to one target and the action
 * sheet whose items are pressed by index, and loads image attachments from file and HTTP URLs.
 * Each direct share passes through the connected targets and the handler set for its type, then
 * reports to a completion that the fixture records. A share with a remote picture completes only
 * when the main queue runs, so that test has to pump the queue itself.
 */
#include "platform/share/ShareSheet.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/dispatch/Dispatch.h"
#include "platform/net/Url.h"
#include "tests/peers/HttpPeer.h"
#include "tests/support/TempHome.h"

namespace {
using namespace platform;

class ShareSheetTest : public ::testing::Test {
 protected:
  // Targets and handlers live in process-wide objects. They are reset on both sides of a test, so
  // neither an earlier test nor a later one sees them.
  void SetUp() override {
    SharePackage::resetForTesting();
    ShareService::resetForTesting();
  }
  void TearDown() override {
    SharePackage::resetForTesting();
    ShareService::resetForTesting();
  }
  // The defaults stand for "nothing heard yet": calls stays 0 until a completion runs, and type -1
  // is none of the types shared here.
  struct Heard {
    int type = -1;
    ShareResponseState state = ShareResponseStateBegan;
    std::optional<ShareError> error;
    int calls = 0;
  };
  // The completion keeps a reference to h, so h must live until the share has answered.
  ShareResult recorder(Heard& h) {
    return [&h](int type, ShareResponseState s, const std::optional<ShareError>& e, bool) {
      h.type = type;
      h.state = s;
      h.error = e;
      ++h.calls;
    };
  }
  kuile::test::TempHome home;
};

TEST_F(ShareSheetTest, DirectShareReportsNotConnectedNotInstalledOrTheHandlersFirstAnswer) {
  ShareContent content;
  Heard h;
  ShareService::shared().shareContent(24, content, true, recorder(h));
  EXPECT_EQ(h.state, ShareResponseStateFail);
  EXPECT_EQ(h.error->code, kShareErrorNotConnected);

  // Type 1 is now connected but has no share handler here, so the error moves on from "not
  // connected" to "not installed".
  SharePackage::shared().connectTarget(1, {});
  h = {};
  ShareService::shared().shareContent(1, content, true, recorder(h));
  EXPECT_EQ(h.type, 1);
  EXPECT_EQ(h.error->code, kShareErrorNotInstalled);
  EXPECT_EQ(h.error->description, "not installed");

  SharePackage::shared().connectTarget(24, {});
  ShareService::shared().setShareHandler(24, [](const ShareContent&, ShareDone done) {
    done(ShareResponseStateSuccess, std::nullopt);
    // A second answer from the same handler must be dropped: calls stays 1 and the state stays
    // Success.
    done(ShareResponseStateFail, ShareError{1, "late"});
  });
  h = {};
  ShareService::shared().shareContent(24, content, true, recorder(h));
  EXPECT_EQ(h.calls, 1);
  EXPECT_EQ(h.state, ShareResponseStateSuccess);
}

TEST_F(ShareSheetTest, SheetPressRunsTheItemAndANewSheetCancelsTheOld) {
  int pressed = -1;
  Heard h;
  std::vector<ShareSheetItem> items{{"a", "a.png", std::nullopt, [&] { pressed = 0; }},
                                    {"b", "b.png", std::nullopt, [&] { pressed = 1; }}};
  auto& s = ShareService::shared();
  s.showShareActionSheet(nullptr, items, std::make_shared<ShareContent>(), false, {}, {}, recorder(h));
  // Only one sheet is up at a time, so showing this one completes the first with Cancel. It has no
  // completion of its own, which leaves h to the first sheet alone.
  s.showShareActionSheet(nullptr, items, std::make_shared<ShareContent>(), false, {}, {}, nullptr);
  EXPECT_EQ(h.state, ShareResponseStateCancel);
  // Two items give the indexes 0 and 1. Index 2 is refused and leaves the sheet up, as the next
  // press shows.
  EXPECT_FALSE(s.pressSheetItem(2));
  EXPECT_TRUE(s.pressSheetItem(1));
  EXPECT_EQ(pressed, 1);
  EXPECT_FALSE(s.currentSheet());
  // The press that was taken closed the sheet, so even a valid index now finds nothing.
  EXPECT_FALSE(s.pressSheetItem(0));
}

TEST_F(ShareSheetTest, ImageAttachmentFetchesFileUrlsAndGivesNothingForBadOnes) {
  // The write stands in its own block so that the stream is closed, and all 7 bytes are in the
  // file, before the attachment reads it.
  const auto path = home.home() / "p.png";
  { std::ofstream(path, std::ios::binary) << "PNGDATA"; }
  auto good = ShareImageAttachment::withUrl(Url::fileUrl(path).absoluteString());
  ASSERT_TRUE(good->data());
  EXPECT_EQ(good->data()->size(), 7u);
  for (const char* bad : {"", "not a url", "javascript:alert(1)", "file:///no/such/file.png"}) {
    EXPECT_FALSE(ShareImageAttachment::withUrl(bad)->data()) << bad;
  }
  // One byte over the limit is enough for the attachment to give no data at all.
  const auto big = home.home() / "big.png";
  { std::ofstream(big, std::ios::binary) << std::string(ShareImageAttachment::kMaxBytes + 1, 'x'); }
  EXPECT_FALSE(ShareImageAttachment::withUrl(Url::fileUrl(big).absoluteString())->data());
}

// A direct share fetches its picture in the background and hands the content over once it is
// there (a failed fetch shares without it); the main thread never waits for the picture server.
TEST_F(ShareSheetTest, DirectShareFetchesThePictureFirstWithoutBlocking) {
  kuile::test::HttpPeer peer;
  peer.serve("/p.png", kuile::test::HttpReply::ok("PNGDATA", "image/png"));
  peer.serve("/gone.png", kuile::test::HttpReply::withStatus(404, "no"));
  SharePackage::shared().connectTarget(24, {});
  std::vector<std::optional<std::vector<uint8_t>>> handed;
  ShareService::shared().setShareHandler(24, [&](const ShareContent& c, ShareDone done) {
    // The fetch has ended by the time the handler runs: data() gives the bytes for /p.png and
    // nothing for the 404.
    handed.push_back(c.image->data());
    done(ShareResponseStateSuccess, std::nullopt);
  });
  for (const char* path : {"/p.png", "/gone.png"}) {
    ShareContent content;
    content.image = ShareImageAttachment::withUrl(peer.url(path));
    Heard h;
    ShareService::shared().shareContent(24, content, true, recorder(h));
    EXPECT_EQ(h.calls, 0) << path;  // the completion needs the main queue, which this test holds
    EXPECT_EQ(ShareService::shared().picturesLoading(), 1u);
    ASSERT_TRUE(MainQueue::runUntil([&] { return h.calls == 1; }, std::chrono::seconds(20))) << path;
    EXPECT_EQ(ShareService::shared().picturesLoading(), 0u);
  }
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0], std::vector<uint8_t>({'P', 'N', 'G', 'D', 'A', 'T', 'A'}));
  EXPECT_FALSE(handed[1]);
  // One request in all: data() in the handler used the bytes already fetched and did not ask the
  // server again.
  EXPECT_EQ(peer.requestCount("/p.png"), 1u);
}

}  // namespace
