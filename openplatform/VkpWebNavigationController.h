#pragma once
// The navigation controller of the library's web window: a platform navigation controller whose bar
// carries the background picture the app names under "vornexSDKResource"/"NavigationBar" of its
// resource settings, and which turns with the device in every orientation.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/plist/PlistValue.h"
#include "platform/ui/ViewController.h"

namespace openplatform {

class VkpWebNavigationController {
 public:
  static constexpr const char* kDefaultBarPicture = "VornexOpenApi_IOS_Bundle.bundle/vornexSDKNavigationBar.png";

  // A navigation controller with `root`, its bar picture set (see barPicturePath).
  static std::shared_ptr<platform::NavigationController> create(std::shared_ptr<platform::ViewController> root);

  // The app's resource settings; while none are set here, the dictionary under "vornexSDKResource"
  // of the app's information property list is read.
  static void setAppResourceSettings(std::optional<platform::PlistValue> settings);
  static const std::optional<platform::PlistValue>& appResourceSettings();

  // The picture file for the bar: an entry holding ".bundle" is a path below the resource folder,
  // another text a resource of that name; no entry gives the default picture. nullopt when the
  // entry is no text or the file does not exist (the bar stays as it is).
  static std::optional<std::filesystem::path> barPicturePath();
  // Sets the bar's background picture when there is one.
  static void applyBarPicture(platform::NavigationBar& bar);

  static bool shouldAutorotate() { return true; }
  static bool supportsOrientation(platform::InterfaceOrientation) { return true; }
};

}  // namespace openplatform
