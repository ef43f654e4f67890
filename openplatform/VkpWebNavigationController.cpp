/*
 * Builds navigation controllers whose bar carries a background picture chosen by the app's
 * settings. The settings sit in one process-wide slot, so they affect only the controllers
 * created, or bars dressed, after they are set.
 */
#include "openplatform/VkpWebNavigationController.h"

#include "openplatform/net/VkpApiTool.h"
#include "platform/app/AppResources.h"

namespace openplatform {
namespace {

std::optional<platform::PlistValue>& settingsSlot() {
  static std::optional<platform::PlistValue> s;
  return s;
}

}  // namespace

void VkpWebNavigationController::setAppResourceSettings(std::optional<platform::PlistValue> settings) {
  settingsSlot() = std::move(settings);
}

const std::optional<platform::PlistValue>& VkpWebNavigationController::appResourceSettings() { return settingsSlot(); }

std::optional<std::filesystem::path> VkpWebNavigationController::barPicturePath() {
  // Settings given by the app win; otherwise those of its information dictionary.
  std::optional<platform::PlistValue> settings = settingsSlot();
  // The fallback goes into the local copy and not into the slot, so the information dictionary is
  // consulted again on each call while nothing is set.
  if (!settings) {
    if (auto d = VkpApiTool::getAppDefinePath()) settings = platform::PlistValue(std::move(*d));
  }
  const platform::PlistValue* entry = nullptr;
  // Settings from the app replace the dictionary as a whole: if they have no "NavigationBar"
  // entry, the default picture is used.
  if (settings && settings->dictionary()) entry = settings->find("NavigationBar");
  if (!entry) return platform::AppResources::pathForResource(kDefaultBarPicture);
  const std::string* name = entry->string();
  if (!name || name->empty()) return std::nullopt;
  // Both forms resolve below the resource folder; the lookup refuses names that climb out of it.
  return platform::AppResources::pathForResource(*name);
}

void VkpWebNavigationController::applyBarPicture(platform::NavigationBar& bar) {
  if (auto path = barPicturePath()) bar.setBackgroundImage(path->string(), platform::BarMetrics::Default);
}

std::shared_ptr<platform::NavigationController> VkpWebNavigationController::create(
    std::shared_ptr<platform::ViewController> root) {
  auto nav = platform::NavigationController::create(std::move(root));
  applyBarPicture(*nav->navigationBar());
  return nav;
}

}  // namespace openplatform
