#include "platform/ui/ViewController.h"

#include "platform/device/DeviceProfile.h"

namespace platform {

std::optional<std::string> NavigationBar::backgroundImage(BarMetrics metrics) const {
  if (auto it = backgrounds_.find(metrics); it != backgrounds_.end()) return it->second;
  return std::nullopt;
}

void NavigationBar::setBackgroundImage(std::optional<std::string> imageName, BarMetrics metrics) {
  if (imageName) backgrounds_[metrics] = std::move(*imageName);
  else backgrounds_.erase(metrics);
}

std::shared_ptr<View> ViewController::view() {
  if (!view_) {
    loadView();
    if (!view_) view_ = std::make_shared<View>();
    viewDidLoad();
  }
  return view_;
}

void ViewController::loadView() {
  const Screen screen = Device::screen();
  view_ = std::make_shared<View>(Rect::make(0, 0, screen.width, screen.height));
}

void ViewController::viewDidLoad() { ++baseViewDidLoadCount_; }

std::shared_ptr<NavigationController> NavigationController::create(std::shared_ptr<ViewController> root) {
  std::shared_ptr<NavigationController> nav(new NavigationController());
  if (root) nav->pushViewController(std::move(root));
  return nav;
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller) {
  if (!controller) return;
  controller->navigationController_ = std::static_pointer_cast<NavigationController>(shared_from_this());
  stack_.push_back(std::move(controller));
}

}  // namespace platform
