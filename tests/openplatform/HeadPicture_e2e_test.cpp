// The head-picture editor end to end: the session shows it in the picture kit's window, the user
// selects, the cut goes to the open platform's stand-in as multipart "user/set_user_face", the
// toast tells the outcome, and the editor closes; every action reaches the report endpoint.
#include <gtest/gtest.h>

#include "openplatform/SetHeadImageViewController.h"
#include "openplatform/VkpUiKit.h"
#include "platform/app/Application.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Window.h"
#include "tests/openplatform/OpenPlatformE2E.h"

namespace openplatform {
namespace {

using kuile::test::OpenPlatformPeer;
using platform::MainQueue;
using namespace std::chrono_literals;

// 640 x 480: the left half reddish, the right half bluish, with noise so the PNG form is too large
// and the upload goes as JPEG.
platform::Image twoHalves() {
  std::vector<uint8_t> px(640 * 480 * 4);
  uint32_t x = 99;
  for (uint32_t y = 0; y < 480; ++y) {
    for (uint32_t c = 0; c < 640; ++c) {
      uint8_t* p = &px[(y * 640 + c) * 4];
      const auto noise = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 27);  // 0..31
      const bool left = c < 320;
      p[0] = static_cast<uint8_t>(left ? 200 + noise : noise);
      p[1] = noise;
      p[2] = static_cast<uint8_t>(left ? noise : 200 + noise);
      p[3] = 255;
    }
  }
  return platform::Image(640, 480, px);
}

class HeadPictureE2E : public e2e::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    platform::Window::resetForTesting();
    signIn();
    delegate->setUserHeadpicResponse = [this](const APIResponse& r) { replies.push_back(r); };
    peer.reply("/user/get_user_info", R"({"ret":0,"nickname":"Tester"})");
  }
  void resetGlobals() override { platform::Window::resetForTesting(); }
  std::shared_ptr<SetHeadImageViewController> editor() {
    return session->uiKit() ? session->uiKit()->windowEditor() : nullptr;
  }
  // Shows the editor and waits for the picture and the fetched nickname.
  std::shared_ptr<SetHeadImageViewController> open() {
    EXPECT_TRUE(session->setUserHeadpic(twoHalves(), std::string("face.jpg")));
    EXPECT_TRUE(waitFor([&] { return editor() && editor()->image() && editor()->nick() == "Tester"; }));
    return editor();
  }
  bool reported(const std::string& action) {
    return waitFor([&] {
      for (const auto& c : peer.calls(OpenPlatformPeer::kReportPath)) {
        if (c.queryValue("nValue") == action) return true;
      }
      return false;
    });
  }

  std::vector<APIResponse> replies;
};

TEST_F(HeadPictureE2E, CutUploadedShownAndClosed) {
  peer.reply("/user/set_user_face", R"({"ret":0})");
  int closedController = 0;
  delegate->doCloseViewController = [&](VornexOAuth&, const std::shared_ptr<platform::ViewController>&) {
    ++closedController;
  };
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->nickLabel()->text(), "Tester");
  EXPECT_TRUE(reported("10653"));
  e->selectBtnClick();
  EXPECT_FALSE(e->toolbar()->selectBtn->enabled);
  EXPECT_TRUE(reported("10655"));
  ASSERT_TRUE(waitFor([&] { return replies.size() == 1; }));
  EXPECT_EQ(replies[0].detailRetCode, 0);

  auto calls = peer.calls("/user/set_user_face");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  const auto* picture = calls[0].part("picture");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->filename, "face.jpg");
  ASSERT_EQ(picture->body.substr(0, 2), "\xFF\xD8");
  auto uploaded = platform::Image::fromData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(picture->body.data()), picture->body.size()));
  ASSERT_TRUE(uploaded);
  // The square framed on a 320-point screen at zoom 480/320: side 318 / z = 477 pixels.
  EXPECT_EQ(uploaded->width(), 477u);
  EXPECT_EQ(uploaded->height(), 477u);
  auto pixel = [&](uint32_t x, uint32_t y) { return &uploaded->rgba()[(y * uploaded->width() + x) * 4]; };
  EXPECT_GT(pixel(60, 240)[0], 150);  // the left half
  EXPECT_LT(pixel(60, 240)[2], 80);
  EXPECT_GT(pixel(420, 240)[2], 150);  // the right half
  EXPECT_LT(pixel(420, 240)[0], 80);

  ASSERT_TRUE(waitFor([&] { return e->notify() != nullptr; }));
  EXPECT_EQ(e->notify()->text(), "设置成功");
  EXPECT_TRUE(reported("10658"));
  // The toast goes, the editor says it is done, and the session closes the kit's window.
  ASSERT_TRUE(waitFor([&] { return !session->uiKit()->window(); }));
  EXPECT_EQ(closedController, 1);
  EXPECT_TRUE(reported("10659"));
}

TEST_F(HeadPictureE2E, FailuresOfferARetry) {
  struct Case {
    const char* reply;
    const char* text;
  };
  const Case cases[] = {
      {R"({"ret":100})", "设置出错了，请重新登录再尝试下呢:)"},
      {R"({"ret":"busy"})", "设置出错了，请重新登录再尝试下呢:)"},  // no number: a failure too
  };
  auto e = open();
  ASSERT_TRUE(e);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    peer.reply("/user/set_user_face", c.reply);
    const size_t before = replies.size();
    e->selectBtnClick();
    ASSERT_TRUE(waitFor([&] { return replies.size() == before + 1 && e->notify(); }));
    EXPECT_EQ(e->notify()->text(), c.text);
    EXPECT_EQ(e->toolbar()->selectBtn->title, "重试");
    EXPECT_TRUE(e->toolbar()->selectBtn->enabled);
    EXPECT_FALSE(e->isCancelled());
  }
  EXPECT_TRUE(reported("10660"));
  EXPECT_TRUE(reported("10657"));  // the second select read "重试"

  // No network: nothing is uploaded, the network toast shows.
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::offline());
  const size_t uploads = peer.callCount("/user/set_user_face");
  e->selectBtnClick();
  ASSERT_TRUE(waitFor([&] { return e->notify() && e->notify()->text() == "网络有问题，检查一下网络再重试:)"; }));
  EXPECT_EQ(peer.callCount("/user/set_user_face"), uploads);
  EXPECT_TRUE(session->uiKit()->window());  // the editor stays open

  // Cancel closes it.
  e->cancelBtnClick();
  EXPECT_TRUE(reported("10656"));
  ASSERT_TRUE(waitFor([&] { return !session->uiKit()->window(); }));
}

TEST_F(HeadPictureE2E, BecomingActiveRetriesOnlyWhenNoUploadRuns) {
  auto e = open();
  ASSERT_TRUE(e);
  auto becomeActive = [] {
    platform::NotificationCenter::defaultCenter().post(platform::kApplicationDidBecomeActiveNotification);
  };
  // While an upload runs, nothing is sent again.
  peer.serve("/user/set_user_face", OpenPlatformPeer::slow(R"({"ret":0})", 400ms));
  e->selectBtnClick();
  ASSERT_TRUE(waitFor([&] { return peer.callCount("/user/set_user_face") == 1; }));
  becomeActive();
  ASSERT_TRUE(waitFor([&] { return replies.size() == 1; }));
  MainQueue::runUntil([] { return false; }, 100ms);
  EXPECT_EQ(peer.callCount("/user/set_user_face"), 1u);

  // An upload the session refused (no open id): becoming active selects again.
  peer.reply("/user/set_user_face", R"({"ret":0})");
  session->setOpenId(std::nullopt);
  e->selectBtnClick();
  ASSERT_TRUE(waitFor([&] { return e->isSetUserPic() && e->toolbar()->selectBtn->enabled; }));
  EXPECT_EQ(e->seq(), -1);
  session->setOpenId("OPENID1");
  becomeActive();
  ASSERT_TRUE(waitFor([&] { return peer.callCount("/user/set_user_face") == 2; }));
}

TEST_F(HeadPictureE2E, ForTheCallerAndWithoutANickname) {
  peer.reply("/user/get_user_info", R"({"ret":1})");
  std::shared_ptr<platform::ViewController> controller;
  ASSERT_TRUE(session->setUserHeadpic(twoHalves(), std::nullopt, controller));
  auto e = std::dynamic_pointer_cast<SetHeadImageViewController>(controller);
  ASSERT_TRUE(e);
  e->view();
  ASSERT_TRUE(waitFor([&] { return e->image().has_value(); }));
  EXPECT_EQ(e->fileName(), "jyPic");
  EXPECT_FALSE(session->uiKit()->window());
  e->scrollViewWillBeginDragging();
  EXPECT_TRUE(reported("10654"));

  // The kit's own window without a nickname reports 10661 when it closes.
  EXPECT_TRUE(session->setUserHeadpic(twoHalves(), std::nullopt));
  ASSERT_TRUE(waitFor([&] { return editor() && editor()->image(); }));
  auto kit = session->uiKit();
  kit->animationFinished(std::string("moveOutOfFrame"), false);  // interrupted: stays
  kit->animationFinished(std::string("other"), true);
  EXPECT_TRUE(kit->window());
  kit->animationFinished(std::string("moveOutOfFrame"), true);
  EXPECT_FALSE(kit->window());
  EXPECT_TRUE(reported("10661"));
}

}  // namespace
}  // namespace openplatform
