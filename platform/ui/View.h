#pragma once
// The in-memory view tree: views with frames, visibility, background colour and subviews, plus the
// few kinds the app uses (labels, buttons). A desktop engine draws it; tests inspect it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace platform {

struct Font {
  double pointSize = 17;
  bool bold = false;
  static Font systemFont(double size) { return Font{size, false}; }
  static Font boldSystemFont(double size) { return Font{size, true}; }
  bool operator==(const Font&) const = default;
};

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = {}) : frame_(frame) {}
  virtual ~View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  Rect bounds() const { return Rect{{0, 0}, frame_.size}; }

  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }

  std::optional<Color> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<Color> color) { backgroundColor_ = color; }

  bool autoresizesSubviews() const { return autoresizesSubviews_; }
  void setAutoresizesSubviews(bool on) { autoresizesSubviews_ = on; }

  // Moves `view` here from any former superview; adding a view to itself or an ancestor is ignored.
  void addSubview(const std::shared_ptr<View>& view);
  void removeFromSuperview();
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  std::shared_ptr<View> superview() const { return superview_.lock(); }

  // Shrinks or grows the frame to the content's natural size (for views that have one).
  virtual void sizeToFit() {}

 private:
  bool isAncestorOrSelf(const View* view) const;

  Rect frame_;
  bool hidden_ = false;
  bool autoresizesSubviews_ = true;
  std::optional<Color> backgroundColor_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<View> superview_;
};

class Label : public View {
 public:
  using View::View;

  const std::string& text() const { return text_; }
  void setText(std::string text) { text_ = std::move(text); }
  Color textColor() const { return textColor_; }
  void setTextColor(Color c) { textColor_ = c; }
  std::optional<Color> shadowColor() const { return shadowColor_; }
  void setShadowColor(std::optional<Color> c) { shadowColor_ = c; }
  Font font() const { return font_; }
  void setFont(Font f) { font_ = f; }

  // Estimates the text's extent: half the point size per byte of ASCII, a full point size per
  // other character, one line high. Enough for layout in the model.
  void sizeToFit() override;

 private:
  std::string text_;
  Color textColor_ = Color::black();
  std::optional<Color> shadowColor_;
  Font font_;
};

enum class ControlState { Normal, Highlighted, Disabled, Selected };

class Button : public View {
 public:
  using View::View;

  std::optional<std::string> title(ControlState state = ControlState::Normal) const;
  void setTitle(std::string title, ControlState state = ControlState::Normal) { titles_[state] = std::move(title); }
  std::optional<Color> titleColor(ControlState state = ControlState::Normal) const;
  void setTitleColor(Color color, ControlState state = ControlState::Normal) { titleColors_[state] = color; }

 private:
  std::map<ControlState, std::string> titles_;
  std::map<ControlState, Color> titleColors_;
};

}  // namespace platform
