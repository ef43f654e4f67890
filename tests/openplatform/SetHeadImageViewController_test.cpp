// The head-picture editor's own rules: nickname shortening, picture preparation, the framing and
// the cut, on screens of two widths.
#include "openplatform/SetHeadImageViewController.h"

#include <gtest/gtest.h>

#include "platform/device/DeviceProfile.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/support/TempHome.h"

namespace openplatform {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Weight decides, not bytes: an ASCII letter counts 1, 中 and the emoji 2, and 24 is the most that
// stays whole. Twelve 中 weigh 24 and stay; thirteen weigh 26 and are cut to eleven plus the
// ellipsis. In the shortened cases the text kept weighs 22 or 23.
TEST(HeadPictureNick, ShorteningTable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {repeat("a", 30), repeat("a", 23) + "…"},
      {repeat("a", 24), repeat("a", 24)},
      {repeat("中", 12), repeat("中", 12)},
      {repeat("中", 13), repeat("中", 11) + "…"},
      {repeat("a", 23) + "中", repeat("a", 22) + "…"},
      // A character outside the basic plane is one character of weight 2: never split.
      {repeat("a", 21) + "\xF0\x9F\x98\x80" + "b", repeat("a", 21) + "\xF0\x9F\x98\x80" + "b"},
      {repeat("a", 22) + "\xF0\x9F\x98\x80" + "b", repeat("a", 22) + "…"},  // "b" and the emoji go whole
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SetHeadImageViewController::shortenNick(c.in), c.out) << c.in;
}

class HeadPictureEditor : public ::testing::Test {
 protected:
  void SetUp() override { platform::MainQueue::resetForTesting(); }
  // The screen override and the main queue are shared by the whole process, so both are put back
  // or they would leak into later tests.
  void TearDown() override {
    platform::Device::setOverridesForTesting({});
    platform::MainQueue::resetForTesting();
  }
  // The override comes before the constructor so that the editor lays itself out for this screen.
  // The delegate is an empty weak pointer, so nobody is told of a result.
  std::shared_ptr<SetHeadImageViewController> editorOnScreen(double width, double height) {
    platform::DeviceOverrides o;
    o.screen = platform::Screen{width, height, 2};
    platform::Device::setOverridesForTesting(o);
    auto e = std::make_shared<SetHeadImageViewController>(std::nullopt, std::nullopt,
                                                          std::weak_ptr<SetHeadImageDelegate>(), "1");
    e->view();
    return e;
  }
  kuile::test::TempHome home;
};

// The longer side is limited to 2048 and the other follows: 2000 * 2048 / 3000 = 1365.3, kept as
// 1365. At 2000 x 2000 the picture keeps its size.
TEST_F(HeadPictureEditor, LargePicturesAreRedrawnFirst) {
  auto e = editorOnScreen(320, 568);
  e->setImage(*platform::Image::filled(3000, 2000, 1, 2, 3));
  EXPECT_EQ(e->image()->width(), 2048u);
  EXPECT_EQ(e->image()->height(), 1365u);
  e->setImage(*platform::Image::filled(2000, 2000, 1, 2, 3));
  EXPECT_EQ(e->image()->width(), 2000u);
  EXPECT_FALSE(e->activityView());  // the spinner stops once the picture is in
  EXPECT_EQ(e->fileName(), "jyPic");
  EXPECT_EQ(e->seq(), -1);
}

// At minimum zoom the shorter side fills the screen width: 320 / 480 = 0.6667, which shows 640
// pixels as 426.667 points. The maximum is twice the minimum. The cut is two points narrower than
// the screen: 318 / 0.6667 = 477 picture pixels.
TEST_F(HeadPictureEditor, FramingFollowsTheScreenWidth) {
  struct Case {
    double width, height;
    double displayW, displayH, minZoom, maxZoom, cutSide;
  };
  const Case cases[] = {
      {320, 568, 426.667, 320, 0.6667, 1.3333, 477},
      {375, 667, 500, 375, 0.78125, 1.5625, 373 / 0.78125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    auto e = editorOnScreen(c.width, c.height);
    e->setImage(*platform::Image::filled(640, 480, 1, 2, 3));
    const auto& s = *e->scrollView();
    EXPECT_NEAR(s.contentSize.width, c.displayW, 0.01);
    EXPECT_NEAR(s.contentSize.height, c.displayH, 0.01);
    EXPECT_NEAR(s.minimumZoomScale, c.minZoom, 0.001);
    EXPECT_NEAR(s.maximumZoomScale, c.maxZoom, 0.001);
    EXPECT_EQ(s.zoomScale, s.minimumZoomScale);
    // The space above and below the square: (568 - 320) / 2 = 124 on the smaller screen, 146 on
    // the larger.
    const double band = (c.height - c.width) / 2;
    EXPECT_EQ(s.contentInset, (EdgeInsets{band, 0, band + 1, 1}));
    // Centred: the square covers the middle of the picture.
    const auto cut = e->framedSquare();
    EXPECT_NEAR(cut.side, c.cutSide, 0.01);
    EXPECT_NEAR(cut.x + cut.side / 2, 320, 1);
    EXPECT_NEAR(cut.y + cut.side / 2, 240, 1);
    EXPECT_EQ(e->destRectView()->frame(), platform::Rect::make(0, band, c.width, c.width));
  }
  auto e = editorOnScreen(320, 568);
  e->setImage(*platform::Image::filled(640, 480, 1, 2, 3));
  // A scale set directly is used as it is, even below the minimum: 318 / 0.5 = 636 and 318 / 0.25
  // = 1272.
  e->scrollView()->zoomScale = 0.5;
  EXPECT_NEAR(e->framedSquare().side, 636, 1e-9);
  e->scrollView()->zoomScale = 0.25;
  EXPECT_NEAR(e->framedSquare().side, 1272, 1e-9);
}

TEST_F(HeadPictureEditor, CutsAreAtMost640Square) {
  std::vector<uint8_t> px(100 * 100 * 4, 255);
  for (int y = 0; y < 100; ++y)
    for (int x = 50; x < 100; ++x) px[(y * 100 + x) * 4] = 0;  // right half without red
  const platform::Image pic(100, 100, px);
  auto small = SetHeadImageViewController::cutSquare(pic, 25, 25, 50);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width(), 50u);
  // Cut column 5 is picture column 25 + 5 = 30, which has red; column 45 is picture column 70,
  // past the change at 50. The factor 4 leads to the pixel's red byte.
  EXPECT_EQ(small->rgba()[(10 * 50 + 5) * 4], 255);  // left of the middle
  EXPECT_EQ(small->rgba()[(10 * 50 + 45) * 4], 0);   // right of it
  auto big = SetHeadImageViewController::cutSquare(*platform::Image::filled(1400, 1400, 9, 9, 9), 0, 0, 1272);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width(), 640u);
  EXPECT_EQ(big->height(), 640u);
}

}  // namespace
}  // namespace openplatform
