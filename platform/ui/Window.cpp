#include "platform/ui/Window.h"

#include <mutex>

namespace platform {
namespace {

std::mutex& keyMutex() {
  static std::mutex m;
  return m;
}
std::weak_ptr<Window>& keySlot() {
  static std::weak_ptr<Window> w;
  return w;
}

}  // namespace

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  if (root_ && root_->isViewLoaded()) root_->view()->removeFromSuperview();
  root_ = std::move(controller);
  if (!isHidden() && isKeyWindow()) installRootView();
}

void Window::installRootView() {
  if (!root_) return;
  auto view = root_->view();
  view->setFrame(bounds());
  addSubview(view);
  root_->viewWillAppear(false);
}

void Window::makeKeyAndVisible() {
  setHidden(false);
  {
    std::lock_guard lock(keyMutex());
    keySlot() = std::static_pointer_cast<Window>(shared_from_this());
  }
  installRootView();
}

bool Window::isKeyWindow() const {
  std::lock_guard lock(keyMutex());
  return keySlot().lock().get() == this;
}

std::shared_ptr<Window> Window::keyWindow() {
  std::lock_guard lock(keyMutex());
  return keySlot().lock();
}

void Window::resetForTesting() {
  std::lock_guard lock(keyMutex());
  keySlot().reset();
}

}  // namespace platform
