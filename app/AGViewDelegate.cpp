/*
 * Paints navigation bars for screens handed in by the sharing package, which calls in through the
 * slots made by shareViewDelegate. The display slot sets the titles and the bar picture, the
 * rotation slot the picture alone, and both end in setBarImage. The system version, compared by
 * compareVersions, and the kind of device decide which title label is used.
 */
#include "app/AGViewDelegate.h"

#include <cctype>

#include "platform/app/Application.h"
#include "platform/device/DeviceProfile.h"

using platform::InterfaceOrientation;

int compareVersions(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  // Runs until both texts are used up; the shorter one then reads 0 for each part, so "7" equals
  // "7.0" while "7" is below "7.1".
  while (i < a.size() || j < b.size()) {
    unsigned long x = 0, y = 0;
    // At most nine digits of a part are read, so the value stays below 1000000000 and fits even a
    // 32-bit unsigned long.
    int dx = 0, dy = 0;
    while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i])) && dx < 9) x = x * 10 + (a[i++] - '0'), ++dx;
    while (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j])) && dy < 9) y = y * 10 + (b[j++] - '0'), ++dy;
    if (x != y) return x < y ? -1 : 1;
    // Skip to the next part.
    while (i < a.size() && a[i] != '.') ++i;
    while (j < b.size() && b[j] != '.') ++j;
    // Steps over the dot; without this the next round would read no digits, stop at the same dot
    // and never end.
    if (i < a.size()) ++i;
    if (j < b.size()) ++j;
  }
  return 0;
}

// The four-inch flag matters only for a phone in landscape; a tablet or a portrait phone gives the
// same name either way.
std::string AGViewDelegate::barImageName(bool pad, bool fourInchPhone, InterfaceOrientation orientation) {
  const bool landscape = platform::isLandscape(orientation);
  if (pad) return landscape ? "iPadLandscapeNavigationBarBG.png" : "iPadNavigationBarBG.png";
  if (!landscape) return "iPhoneNavigationBarBG.png";
  return fourInchPhone ? "iPhoneLandscapeNavigationBarBG-568h.png" : "iPhoneLandscapeNavigationBarBG.png";
}

void AGViewDelegate::setBarImage(platform::ViewController& viewController, InterfaceOrientation orientation) {
  auto nav = viewController.navigationController();
  // A controller outside a navigation stack has no bar to paint.
  if (!nav) return;
  const bool pad = platform::MainScreen::isPad();
  const bool fourInch = platform::MainScreen::bounds().size.height == 568;
  nav->navigationBar()->setBackgroundImage(barImageName(pad, fourInch, orientation), platform::BarMetrics::Default);
}

void AGViewDelegate::viewOnWillDisplay(platform::ViewController& viewController, int) {
  auto& item = viewController.navigationItem();
  if (compareVersions(platform::Device::systemVersion(), "7.0") >= 0) {
    for (const auto& bar : {item.leftBarButtonItem, item.rightBarButtonItem}) {
      if (!bar) continue;
      // The cast gives null for a missing custom view or one that is not a button, and that item
      // keeps its look.
      if (auto button = std::dynamic_pointer_cast<platform::Button>(bar->customView)) {
        button->setTitleColor(platform::Color::white(), platform::ControlState::Normal);
      }
    }
    auto label = std::make_shared<platform::Label>(platform::Rect{});
    label->setBackgroundColor(platform::Color::clear());
    label->setTextColor(platform::Color::white());
    label->setText(viewController.title().value_or(""));
    label->setFont(platform::Font::boldSystemFont(18));
    // The label starts with an empty frame, so it is sized only once its text and font are set.
    label->sizeToFit();
    item.titleView = label;
  }
  // On a tablet with system 7 or later this label replaces the one set above; a phone below 7 gets
  // neither and keeps its titleView.
  if (platform::MainScreen::isPad()) {
    auto label = std::make_shared<platform::Label>(platform::Rect{});
    label->setBackgroundColor(platform::Color::clear());
    label->setTextColor(platform::Color::white());
    label->setShadowColor(platform::Color::gray());
    label->setFont(platform::Font::systemFont(22));
    item.titleView = label;
    label->setText(viewController.title().value_or(""));
    label->sizeToFit();
  }
  setBarImage(viewController, viewController.interfaceOrientation());
}

void AGViewDelegate::viewOnDidRotate(platform::ViewController& viewController, InterfaceOrientation toOrientation,
                                     int) {
  setBarImage(viewController, toOrientation);
}

platform::ShareViewDelegate AGViewDelegate::shareViewDelegate() {
  // The slots may outlive this object; they then do nothing. It must be owned by a shared_ptr, as
  // AGAppDelegate does, or the weak reference is empty from the start.
  std::weak_ptr<AGViewDelegate> weak = weak_from_this();
  platform::ShareViewDelegate d;
  d.viewOnWillDisplay = [weak](platform::ViewController& vc, int type) {
    if (auto self = weak.lock()) self->viewOnWillDisplay(vc, type);
  };
  d.viewOnDidRotate = [weak](platform::ViewController& vc, InterfaceOrientation o, int type) {
    if (auto self = weak.lock()) self->viewOnDidRotate(vc, o, type);
  };
  return d;
}
