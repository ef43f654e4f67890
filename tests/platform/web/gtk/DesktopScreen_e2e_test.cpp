// The screen the app believes in, on the desktop: a window on a display of 1280x900. A screen the
// display shows neither upright nor on its side is refused as a bad setting, named with what is used
// instead; whatever the screen, the window opens no larger than the display, with the page's bar
// (Share, Reload, Exit) on it.

#include <gtest/gtest.h>

#include "tests/platform/web/gtk/DesktopAppFixture.h"

// Last: Xlib defines macros (None, Success, Status) that the headers above use as names.
#include "tests/platform/web/gtk/PersonAtTheDisplay.h"

namespace {
using namespace std::chrono_literals;
using platform::Json;

struct ScreenCase {
  const char* name;
  kuile::test::ProcessEnv env;
  const char* refused;  // the value named as refused, or nullptr
  int width, height;    // the window
};

// The case's name, for the test's.
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

const ScreenCase kScreenCases[] = {
    // Wider than X can make a window: it stayed blank, and the start page timed out three times.
    {"NoDisplayCanShowIt", {{"KUILE_DEVICE_SCREEN", "100000x100000@1"}}, "100000x100000@1", 320, 568},
    // Taller than the display, and too wide on its side: the window ran off the screen.
    {"TallerThanTheDisplay", {{"KUILE_DEVICE_SCREEN", "1242x2208@3"}}, "1242x2208@3", 320, 568},
    // A tablet's own screen is taller than the display too: the window shrinks to fit, its shape kept.
    {"ATabletsOwnScreenShrinksToFit", {{"KUILE_DEVICE_IDIOM", "pad"}}, nullptr, 675, 900},
    {"AScreenTheDisplayShows", {{"KUILE_DEVICE_SCREEN", "375x667@2"}}, nullptr, 375, 667},
};

class DesktopScreenE2E : public kuile::test::DesktopAppFixture, public ::testing::WithParamInterface<ScreenCase> {
 protected:
  DesktopScreenE2E() : DesktopAppFixture(display()) {}
  static kuile::test::XvfbDisplay::Options display() {
    kuile::test::XvfbDisplay::Options o;
    o.screen = "1280x900";
    return o;
  }
};

TEST_P(DesktopScreenE2E, TheWindowFitsTheDisplayAndAScreenItCannotShowIsRefused) {
  const ScreenCase& c = GetParam();
  ASSERT_EQ(kuile::test::screenSizeOf(xvfb.display()), (std::pair<int, int>{1280, 900}));
  auto app = startApp({}, c.env, true);
  ASSERT_TRUE(app->waitForLine("[load] finished " + site + "/index.html", 60s)) << app->output();
  const std::string refusal = "KUILE_DEVICE_SCREEN=\"";
  if (c.refused) {
    EXPECT_NE(app->output().find("kuile: KUILE_DEVICE_SCREEN=\"" + std::string(c.refused) +
                                 "\" is larger than the display (1280x900) upright and on its side; the screen of "
                                 "the device's kind is used\n"),
              std::string::npos)
        << app->output();
  } else {
    EXPECT_EQ(app->output().find(refusal), std::string::npos) << app->output();
  }

  const auto window = kuile::test::mainWindowOf(xvfb.display(), app->pid());
  ASSERT_TRUE(window) << app->output();
  EXPECT_EQ(window->width, c.width) << app->output();
  EXPECT_EQ(window->height, c.height) << app->output();
  EXPECT_TRUE(window->x >= 0 && window->y >= 0 && window->x + window->width <= 1280 &&
              window->y + window->height <= 900)
      << window->x << "," << window->y << " " << window->width << "x" << window->height;
  // The page's bar is inside the window, on the screen.
  EXPECT_EQ(eval(*app,
                 "(function () { var r = document.querySelector('nav').getBoundingClientRect();"
                 " return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && r.right <= innerWidth"
                 " && innerHeight <= " +
                     std::to_string(c.height) + "; })()"),
            "true")
      << app->output();

  ASSERT_TRUE(app->writeLine("quit"));
  EXPECT_EQ(app->wait(30s), 0) << app->output();
  EXPECT_EQ(app->output().find("Gdk-WARNING"), std::string::npos) << app->output();
}

INSTANTIATE_TEST_SUITE_P(Screens, DesktopScreenE2E, ::testing::ValuesIn(kScreenCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
