#pragma once
// View controllers with their lazily loaded view, navigation items and bars, and the navigation
// controller that owns a bar. Load, appear, unload and memory-warning handlers are virtual so an
// app's controllers run their work and then the base's.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"

namespace platform {

class NavigationController;

struct BarButtonItem {
  std::optional<std::string> title;
  std::shared_ptr<View> customView;
};

struct NavigationItem {
  std::optional<std::string> title;
  std::shared_ptr<View> titleView;
  std::shared_ptr<BarButtonItem> leftBarButtonItem;
  std::shared_ptr<BarButtonItem> rightBarButtonItem;
};

enum class BarMetrics { Default, LandscapePhone };

class NavigationBar : public View {
 public:
  using View::View;
  // Background pictures are bundle picture names, per bar metrics.
  std::optional<std::string> backgroundImage(BarMetrics metrics) const;
  void setBackgroundImage(std::optional<std::string> imageName, BarMetrics metrics);

 private:
  std::map<BarMetrics, std::string> backgrounds_;
};

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  ViewController() = default;
  virtual ~ViewController() = default;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The view, loaded on first use: loadView, then viewDidLoad.
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(std::shared_ptr<View> view) { view_ = std::move(view); }

  // Makes the view; the base makes a plain view as large as the main screen.
  virtual void loadView();
  // The framework's base view-loaded handler. Subclasses that override it call it.
  virtual void viewDidLoad();
  virtual void viewWillAppear(bool animated) {}
  virtual void viewDidUnload() {}
  virtual void didReceiveMemoryWarning() {}
  // The older per-orientation rotation query; the base allows upright portrait only.
  virtual bool shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation) {
    return orientation == InterfaceOrientation::Portrait;
  }

  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
  InterfaceOrientation interfaceOrientation() const { return orientation_; }
  void setInterfaceOrientation(InterfaceOrientation o) { orientation_ = o; }
  NavigationItem& navigationItem() { return navigationItem_; }
  std::shared_ptr<NavigationController> navigationController() const { return navigationController_.lock(); }

  // How many times the base view-loaded handler has run on this controller.
  std::size_t baseViewDidLoadCount() const { return baseViewDidLoadCount_; }

 private:
  friend class NavigationController;
  std::shared_ptr<View> view_;
  std::optional<std::string> title_;
  InterfaceOrientation orientation_ = InterfaceOrientation::Portrait;
  NavigationItem navigationItem_;
  std::weak_ptr<NavigationController> navigationController_;
  std::size_t baseViewDidLoadCount_ = 0;
};

class NavigationController : public ViewController {
 public:
  static std::shared_ptr<NavigationController> create(std::shared_ptr<ViewController> root);

  const std::shared_ptr<NavigationBar>& navigationBar() const { return bar_; }
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
  std::shared_ptr<ViewController> topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }
  void pushViewController(std::shared_ptr<ViewController> controller);

 private:
  NavigationController() = default;
  std::shared_ptr<NavigationBar> bar_ = std::make_shared<NavigationBar>();
  std::vector<std::shared_ptr<ViewController>> stack_;
};

}  // namespace platform
