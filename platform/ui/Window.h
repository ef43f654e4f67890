#pragma once
// The app's window: a view with a root view controller that becomes key and visible.

#include <memory>

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace platform {

class Window : public View {
 public:
  using View::View;

  std::shared_ptr<ViewController> rootViewController() const { return root_; }
  void setRootViewController(std::shared_ptr<ViewController> controller);

  // Shows the window and makes it the key window; the root controller's view loads now (which runs
  // its view-loaded handler), fills the window and appears.
  void makeKeyAndVisible();
  bool isKeyWindow() const;

  // The key window, if any.
  static std::shared_ptr<Window> keyWindow();
  static void resetForTesting();

 private:
  void installRootView();
  std::shared_ptr<ViewController> root_;
};

}  // namespace platform
