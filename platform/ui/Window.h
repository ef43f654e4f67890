#pragma once
// The app's window: a view with a root view controller that becomes key and visible. A window
// joins the application's window list the first time it is shown.

#include <memory>
#include <string>
#include <vector>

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
  // Shows the window without making it key.
  void makeVisible();

  // The system's text for the window: "<" + kindName() + ": " + its address + "; frame = ...>".
  std::string description() const;
  // The window's class as the description names it; system windows override it.
  virtual std::string kindName() const { return "Window"; }

  // The key window, if any.
  static std::shared_ptr<Window> keyWindow();
  // The application's windows still alive, in the order they were first shown.
  static std::vector<std::shared_ptr<Window>> applicationWindows();
  static void resetForTesting();  // forgets the key window and the window list

 private:
  void installRootView();
  void joinApplication();
  std::shared_ptr<ViewController> root_;
};

}  // namespace platform
