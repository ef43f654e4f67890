#pragma once
// A small rounded toast: a picture and a line of bold white text centred on a dark panel. It fades
// in, holds and fades out; the head-picture editor shows its messages with it. Main thread only;
// made with create() because its animations and delayed fade-out hold it weakly.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/image/Image.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"

namespace openplatform {

// Runs `block` once on the main queue after `seconds` of the platform clock.
void performBlockAfterDelay(std::function<void()> block, double seconds);

// The layer properties the toast's parts need (the view model has no layers).
struct NotifyLayer {
  double opacity = 1;
  double cornerRadius = 0;
  double borderWidth = 0;
  platform::Color borderColor{0, 0, 0, 0};
};

class NotifyPanelView : public platform::View {
 public:
  using View::View;
  NotifyLayer layer;
};

class NotifyImageView : public platform::View {
 public:
  using View::View;
  NotifyLayer layer;
  std::optional<platform::Image> image;
};

class NotifyLabel : public platform::Label {
 public:
  using Label::Label;
  NotifyLayer layer;
};

class UINotifyView : public platform::View {
 public:
  static platform::Rect defaultFrame() { return platform::Rect::make(0, 0, 280, 45); }
  static std::shared_ptr<UINotifyView> notifyViewWithImage(std::optional<platform::Image> image, std::string text);

  explicit UINotifyView(platform::Rect frame = defaultFrame()) : View(frame) {}

  // Fades in over `speed` seconds, holds `duration` seconds, fades out over `speed` seconds, then
  // clears isAnimating and runs `completion`. The caller adds the toast to its view first.
  void presentWithDuration(double duration, double speed, const std::shared_ptr<platform::View>& inView,
                           std::function<void()> completion);
  // The fade-out part: starts `delay` seconds from now.
  void fadeAfter(double delay, double speed, std::function<void()> completion);

  // The end of the fade-in animation; an interrupted one (not finished) leaves the toast shown.
  void fadeInDidStop(bool finished, double duration, double speed, std::function<void()> completion);
  void fadeOutDidStop(bool finished, const std::function<void()>& completion);

  bool bordered() const { return bordered_; }
  void setBordered(bool b) { bordered_ = b; }
  bool isAnimating() const { return isAnimating_; }
  double destinationOpacity() const { return destinationOpacity_; }
  void setDestinationOpacity(double v) { destinationOpacity_ = v; }
  double currentOpacity() const { return currentOpacity_; }
  void setCurrentOpacity(double v);
  const std::optional<platform::Image>& image() const { return image_; }
  void setImage(std::optional<platform::Image> image);
  const std::string& text() const { return text_; }
  void setText(std::string text);
  double roundness() const { return roundness_; }
  void setRoundness(double r);
  platform::Color borderColor() const { return borderColor_; }
  void setBorderColor(platform::Color c);

  // Made on first use.
  std::shared_ptr<NotifyPanelView> backgroundView();
  std::shared_ptr<NotifyImageView> imageView();
  std::shared_ptr<NotifyLabel> textLabel();

  void layoutSubviews();

 private:
  bool bordered_ = false;
  bool isAnimating_ = false;
  double destinationOpacity_ = 0.75;
  double currentOpacity_ = 0;
  std::optional<platform::Image> image_;
  double roundness_ = 10;
  platform::Color borderColor_{0, 0, 0, 0};
  std::string text_;
  std::shared_ptr<NotifyPanelView> backgroundView_;
  std::shared_ptr<NotifyImageView> imageView_;
  std::shared_ptr<NotifyLabel> textLabel_;
};

}  // namespace openplatform
