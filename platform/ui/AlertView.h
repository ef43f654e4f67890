#pragma once
// Alert views: title, message, buttons (the cancel button first, at index 0) and a delegate told
// which button was pressed. Shown alerts are recorded; a test presses a button to dismiss one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class AlertView;

// Optional callbacks; an empty slot is a callback the delegate does not have.
struct AlertViewDelegate {
  std::function<void(AlertView&, int buttonIndex)> clickedButtonAtIndex;
  std::function<void(AlertView&, int buttonIndex)> didDismissWithButtonIndex;
};

class AlertView : public std::enable_shared_from_this<AlertView> {
 public:
  static std::shared_ptr<AlertView> create(std::optional<std::string> title, std::optional<std::string> message,
                                           std::weak_ptr<AlertViewDelegate> delegate,
                                           std::optional<std::string> cancelButtonTitle,
                                           std::vector<std::string> otherButtonTitles = {});

  const std::optional<std::string>& title() const { return title_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::vector<std::string>& buttonTitles() const { return buttons_; }
  std::optional<int> cancelButtonIndex() const { return cancelIndex_; }
  bool isVisible() const { return visible_; }
  int tag = 0;

  // Puts the alert on screen; it stays alive while visible.
  void show();
  // As if the user pressed the button: the delegate hears of it, then the alert goes away.
  // Out-of-range indexes are ignored.
  void dismissWithClickedButtonIndex(int index);

  // Alerts on screen now, oldest first, and every alert shown since the last reset.
  static std::vector<std::shared_ptr<AlertView>> visibleAlerts();
  static std::vector<std::shared_ptr<AlertView>> shownAlerts();
  static void resetForTesting();

  // A desktop puts alerts on its screen: `present` runs when an alert is shown, `withdraw` when it
  // goes away (a button pressed, on screen or by code). Main thread; nullopt: alerts live only here.
  struct Presenter {
    std::function<void(const std::shared_ptr<AlertView>&)> present;
    std::function<void(const AlertView&)> withdraw;
  };
  static void setPresenter(std::optional<Presenter> presenter);

 private:
  AlertView() = default;
  std::optional<std::string> title_, message_;
  std::weak_ptr<AlertViewDelegate> delegate_;
  std::vector<std::string> buttons_;
  std::optional<int> cancelIndex_;
  bool visible_ = false;
};

}  // namespace platform
