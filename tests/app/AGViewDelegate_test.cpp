/*
 * Checks how share views are dressed: the navigation bar picture, the title label and the button
 * colours. The choice depends on the device kind, the screen height, the system version and the
 * orientation. Tests therefore override the device first, then build a share view, then call the
 * delegate and read the result from the view and its bar.
 */
#include "app/AGViewDelegate.h"

#include "tests/app/AppFixture.h"

namespace {
using namespace platform;
using IO = InterfaceOrientation;

class AGViewDelegateTest : public kuile::test::AppFixture {
 protected:
  // The overrides stay in force until the next call, so one test can move from a tablet to a
  // phone. They must be set before the delegate is called, because it picks its labels and
  // pictures by device.
  void device(UserInterfaceIdiom idiom, double height, const std::string& version) {
    DeviceOverrides o;
    o.idiom = idiom;
    o.screen = Screen{idiom == UserInterfaceIdiom::Pad ? 768.0 : 320.0, height, 2};
    o.systemVersion = version;
    Device::setOverridesForTesting(o);
  }
  // A share view inside its navigation controller, with button bar items.
  std::shared_ptr<ViewController> shareView(IO orientation) {
    auto vc = std::make_shared<ViewController>();
    vc->setTitle("Share");
    vc->setInterfaceOrientation(orientation);
    // New buttons carry no title colour, so a colour found later was put there by the delegate.
    vc->navigationItem().leftBarButtonItem =
        std::make_shared<BarButtonItem>(BarButtonItem{std::nullopt, std::make_shared<Button>()});
    vc->navigationItem().rightBarButtonItem =
        std::make_shared<BarButtonItem>(BarButtonItem{std::nullopt, std::make_shared<Button>()});
    // barImage() reads the bar of this controller, so a second shareView() call also changes which
    // bar is examined.
    nav = NavigationController::create(vc);
    return vc;
  }
  std::optional<std::string> barImage() const { return nav->navigationBar()->backgroundImage(BarMetrics::Default); }

  std::shared_ptr<AGViewDelegate> skin = std::make_shared<AGViewDelegate>();
  std::shared_ptr<NavigationController> nav;
};

TEST_F(AGViewDelegateTest, BarPictureTable) {
  struct Case {
    // The four-inch flag matters on a phone in landscape, where it selects the 568h picture; in
    // portrait the ordinary one is used. An unknown orientation is treated as portrait.
    bool pad, fourInch;
    IO orientation;
    const char* picture;
  } cases[] = {
      {true, false, IO::LandscapeRight, "iPadLandscapeNavigationBarBG.png"},
      {true, false, IO::LandscapeLeft, "iPadLandscapeNavigationBarBG.png"},
      {true, false, IO::Portrait, "iPadNavigationBarBG.png"},
      {true, false, IO::PortraitUpsideDown, "iPadNavigationBarBG.png"},
      {false, true, IO::LandscapeLeft, "iPhoneLandscapeNavigationBarBG-568h.png"},
      {false, true, IO::Portrait, "iPhoneNavigationBarBG.png"},
      {false, false, IO::LandscapeRight, "iPhoneLandscapeNavigationBarBG.png"},
      {false, false, IO::Unknown, "iPhoneNavigationBarBG.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AGViewDelegate::barImageName(c.pad, c.fourInch, c.orientation), c.picture);
  }
}

TEST_F(AGViewDelegateTest, ALandscapeShareViewOnAFourInchPhoneThenRotated) {
  device(UserInterfaceIdiom::Phone, 568, "7.1");
  auto vc = shareView(IO::LandscapeLeft);
  auto slots = skin->shareViewDelegate();
  slots.viewOnWillDisplay(*vc, ShareTypeMessenger);
  EXPECT_EQ(barImage(), "iPhoneLandscapeNavigationBarBG-568h.png");
  auto title = std::dynamic_pointer_cast<Label>(vc->navigationItem().titleView);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->font(), Font::boldSystemFont(18));
  EXPECT_EQ(title->text(), "Share");
  EXPECT_EQ(title->textColor(), Color::white());
  // The label must have been sized to its text; with a zero width the title would not show.
  EXPECT_GT(title->frame().size.width, 0);
  auto left = std::dynamic_pointer_cast<Button>(vc->navigationItem().leftBarButtonItem->customView);
  EXPECT_EQ(left->titleColor(ControlState::Normal), Color::white());

  // Removes the title so that the rotation can be seen not to put one back.
  vc->navigationItem().titleView.reset();
  // The view itself still reports landscape here. The portrait picture shows that the orientation
  // passed in decides, not the one stored in the view.
  slots.viewOnDidRotate(*vc, IO::Portrait, ShareTypeMessenger);
  EXPECT_EQ(barImage(), "iPhoneNavigationBarBG.png");
  EXPECT_FALSE(vc->navigationItem().titleView);  // rotation sets no labels
}

TEST_F(AGViewDelegateTest, TitlesByDeviceAndSystemVersion) {
  device(UserInterfaceIdiom::Pad, 1024, "7.0");
  auto vc = shareView(IO::Portrait);
  skin->viewOnWillDisplay(*vc, ShareTypeSocialSpace);
  auto title = std::dynamic_pointer_cast<Label>(vc->navigationItem().titleView);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->font(), Font::systemFont(22));  // the tablet label wins over the bold one
  EXPECT_EQ(title->shadowColor(), Color::gray());
  EXPECT_EQ(barImage(), "iPadNavigationBarBG.png");

  // A 480-point screen is not four-inch, so landscape gives the plain picture. A system below 7.0
  // leaves title and buttons untouched, but the bar picture is still set.
  device(UserInterfaceIdiom::Phone, 480, "6.1.3");
  vc = shareView(IO::LandscapeRight);
  skin->viewOnWillDisplay(*vc, ShareTypeSocialSpace);
  EXPECT_FALSE(vc->navigationItem().titleView);
  EXPECT_FALSE(std::dynamic_pointer_cast<Button>(vc->navigationItem().leftBarButtonItem->customView)->titleColor());
  EXPECT_EQ(barImage(), "iPhoneLandscapeNavigationBarBG.png");
}

TEST(CompareVersions, NumberByNumber) {
  EXPECT_EQ(compareVersions("7.0", "7.0"), 0);
  // Missing parts count as zero, so versions of different lengths can be equal.
  EXPECT_EQ(compareVersions("7", "7.0.0"), 0);
  EXPECT_LT(compareVersions("6.1.3", "7.0"), 0);
  // As text 10.0 would sort before 7.0; as numbers 10 is greater than 7.
  EXPECT_GT(compareVersions("10.0", "7.0"), 0);
  EXPECT_GT(compareVersions("7.0.1", "7.0"), 0);
}

}  // namespace
