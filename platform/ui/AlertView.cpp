#include "platform/ui/AlertView.h"

#include <algorithm>
#include <mutex>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<AlertView>> visible;
  std::vector<std::shared_ptr<AlertView>> shown;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Main thread only, like the alerts themselves.
std::optional<AlertView::Presenter>& presenterSlot() {
  static std::optional<AlertView::Presenter> p;
  return p;
}

}  // namespace

std::shared_ptr<AlertView> AlertView::create(std::optional<std::string> title, std::optional<std::string> message,
                                             std::weak_ptr<AlertViewDelegate> delegate,
                                             std::optional<std::string> cancelButtonTitle,
                                             std::vector<std::string> otherButtonTitles) {
  std::shared_ptr<AlertView> a(new AlertView());
  a->title_ = std::move(title);
  a->message_ = std::move(message);
  a->delegate_ = std::move(delegate);
  if (cancelButtonTitle) {
    a->cancelIndex_ = 0;
    a->buttons_.push_back(std::move(*cancelButtonTitle));
  }
  for (auto& t : otherButtonTitles) a->buttons_.push_back(std::move(t));
  return a;
}

void AlertView::show() {
  if (visible_) return;
  visible_ = true;
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.visible.push_back(shared_from_this());
    r.shown.push_back(shared_from_this());
  }
  if (auto& p = presenterSlot(); p && p->present) p->present(shared_from_this());
}

void AlertView::setPresenter(std::optional<Presenter> presenter) { presenterSlot() = std::move(presenter); }

void AlertView::dismissWithClickedButtonIndex(int index) {
  if (!visible_ || index < 0 || static_cast<std::size_t>(index) >= buttons_.size()) return;
  auto self = shared_from_this();  // the registry may hold the last reference
  visible_ = false;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.visible, self);
  }
  if (auto& p = presenterSlot(); p && p->withdraw) p->withdraw(*this);
  if (auto d = delegate_.lock()) {
    if (d->clickedButtonAtIndex) d->clickedButtonAtIndex(*this, index);
    if (d->didDismissWithButtonIndex) d->didDismissWithButtonIndex(*this, index);
  }
}

std::vector<std::shared_ptr<AlertView>> AlertView::visibleAlerts() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.visible;
}

std::vector<std::shared_ptr<AlertView>> AlertView::shownAlerts() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.shown;
}

void AlertView::resetForTesting() {
  auto& r = registry();
  std::vector<std::shared_ptr<AlertView>> drop;
  std::lock_guard lock(r.mutex);
  for (auto& a : r.visible) a->visible_ = false;
  drop.swap(r.visible);
  r.shown.clear();
}

}  // namespace platform
