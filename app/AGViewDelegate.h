#pragma once
// Skins the sharing package's screens (share view, friends view, authorisation management) with
// the app's navigation-bar pictures and white titles.

#include <memory>
#include <string>

#include "platform/share/SharePackage.h"
#include "platform/ui/ViewController.h"

class AGViewDelegate : public std::enable_shared_from_this<AGViewDelegate> {
 public:
  // View about to display: titles on system 7 and later, then the bar picture (and on a tablet the
  // 22-point title label).
  void viewOnWillDisplay(platform::ViewController& viewController, int shareType);
  // View rotated: the bar picture for the new orientation only.
  void viewOnDidRotate(platform::ViewController& viewController, platform::InterfaceOrientation toOrientation,
                       int shareType);

  // The package's delegate slots, bound to this object weakly.
  platform::ShareViewDelegate shareViewDelegate();

  // The bar picture for a device and an orientation (landscape is orientation value 3 or 4).
  static std::string barImageName(bool pad, bool fourInchPhone, platform::InterfaceOrientation orientation);

 private:
  static void setBarImage(platform::ViewController& viewController, platform::InterfaceOrientation orientation);
};

// Compares dotted version texts number by number ("7.0" < "10.1"); missing parts count as 0.
int compareVersions(const std::string& a, const std::string& b);
