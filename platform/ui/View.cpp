#include "platform/ui/View.h"

#include <algorithm>

namespace platform {

bool View::isAncestorOrSelf(const View* view) const {
  for (auto p = std::const_pointer_cast<View>(shared_from_this()); p; p = p->superview()) {
    if (p.get() == view) return true;
  }
  return false;
}

void View::addSubview(const std::shared_ptr<View>& view) {
  if (!view || isAncestorOrSelf(view.get())) return;
  view->removeFromSuperview();
  subviews_.push_back(view);
  view->superview_ = weak_from_this();
}

void View::removeFromSuperview() {
  auto parent = superview_.lock();
  superview_.reset();
  if (!parent) return;
  auto& list = parent->subviews_;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& v) { return v.get() == this; }), list.end());
}

void Label::sizeToFit() {
  double width = 0;
  for (std::size_t i = 0; i < text_.size(); ++i) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c < 0x80) width += font_.pointSize / 2;
    else if ((c & 0xC0) != 0x80) width += font_.pointSize;  // first byte of a wider character
  }
  Rect f = frame();
  f.size = Size{width, text_.empty() ? 0 : font_.pointSize * 1.2};
  setFrame(f);
}

std::optional<std::string> Button::title(ControlState state) const {
  if (auto it = titles_.find(state); it != titles_.end()) return it->second;
  if (auto it = titles_.find(ControlState::Normal); it != titles_.end()) return it->second;
  return std::nullopt;
}

std::optional<Color> Button::titleColor(ControlState state) const {
  if (auto it = titleColors_.find(state); it != titleColors_.end()) return it->second;
  if (auto it = titleColors_.find(ControlState::Normal); it != titleColors_.end()) return it->second;
  return std::nullopt;
}

}  // namespace platform
