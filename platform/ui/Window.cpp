/*
 * Keeps one key window and one list of shown windows for the whole process, and puts a root
 * controller's view into its window. Both records hold weak pointers, so neither keeps a window
 * alive. Showing a window unhides and lists it; making it key then fills the key slot and installs
 * the root view.
 */
#include "platform/ui/Window.h"

#include <algorithm>
#include <cstdio>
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

std::vector<std::weak_ptr<Window>>& windowList() {  // guarded by keyMutex()
  static std::vector<std::weak_ptr<Window>> list;
  return list;
}

}  // namespace

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  // Checking isViewLoaded first avoids loading a view merely to remove it.
  if (root_ && root_->isViewLoaded()) root_->view()->removeFromSuperview();
  root_ = std::move(controller);
  // Otherwise the controller is just stored, and makeKeyAndVisible installs its view later.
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
  joinApplication();
  {
    // The mutex is not recursive: joinApplication has released it by now, and this block ends
    // before controller code runs, which may call isKeyWindow.
    std::lock_guard lock(keyMutex());
    keySlot() = std::static_pointer_cast<Window>(shared_from_this());
  }
  installRootView();
}

void Window::makeVisible() {
  setHidden(false);
  joinApplication();
}

void Window::joinApplication() {
  std::lock_guard lock(keyMutex());
  auto& list = windowList();
  std::erase_if(list, [](const std::weak_ptr<Window>& w) { return w.expired(); });
  // A window shown again keeps its first position.
  const bool known = std::any_of(list.begin(), list.end(), [this](const auto& w) { return w.lock().get() == this; });
  if (!known) list.push_back(std::static_pointer_cast<Window>(shared_from_this()));
}

std::vector<std::shared_ptr<Window>> Window::applicationWindows() {
  std::lock_guard lock(keyMutex());
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& w : windowList()) {
    if (auto window = w.lock()) out.push_back(std::move(window));
  }
  return out;
}

std::string Window::description() const {
  const Rect f = frame();
  char buf[160];
  // A frame at 0,0 sized 320 by 480 ends "frame = (0 0; 320 480)>".
  std::snprintf(buf, sizeof buf, ": %p; frame = (%g %g; %g %g)>", static_cast<const void*>(this), f.origin.x,
                f.origin.y, f.size.width, f.size.height);
  return "<" + kindName() + buf;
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
  windowList().clear();
}

}  // namespace platform
