/*
 * Builds a toast from a panel, a picture and a text label, each made on first use, and lays
 * picture and text out as one centred group. The animation runs as a chain: presentWithDuration
 * starts the fade-in, its stop callback goes through fadeInDidStop to fadeAfter, and the delayed
 * block there starts the fade-out that ends in fadeOutDidStop. Each link holds the toast weakly,
 * so once its owner drops it the chain ends quietly and the completion is not run.
 */
#include "openplatform/UINotifyView.h"

#include <chrono>

#include "platform/dispatch/Dispatch.h"
#include "platform/ui/ViewAnimation.h"

namespace openplatform {

// A zero or negative delay still goes through the main queue, so the block does not run inside
// this call. An empty block is ignored.
void performBlockAfterDelay(std::function<void()> block, double seconds) {
  if (!block) return;
  const auto delay =
      std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(seconds > 0 ? seconds : 0));
  platform::DispatchQueue::main()->after(delay, std::move(block));
}

std::shared_ptr<UINotifyView> UINotifyView::notifyViewWithImage(std::optional<platform::Image> image,
                                                                std::string text) {
  // Picture and text are stored before the part getters run, because those copy them into the new
  // views. The panel is added first so that it lies behind the other two.
  auto v = std::make_shared<UINotifyView>();
  v->image_ = std::move(image);
  v->text_ = std::move(text);
  v->addSubview(v->backgroundView());
  v->addSubview(v->imageView());
  v->addSubview(v->textLabel());
  v->layoutSubviews();
  return v;
}

std::shared_ptr<NotifyPanelView> UINotifyView::backgroundView() {
  if (!backgroundView_) {
    backgroundView_ = std::make_shared<NotifyPanelView>(bounds());
    backgroundView_->layer.cornerRadius = roundness_;
    backgroundView_->layer.borderWidth = 1;
    backgroundView_->layer.borderColor = borderColor_;
    backgroundView_->setBackgroundColor(platform::Color{0, 0, 0, 0});
  }
  return backgroundView_;
}

std::shared_ptr<NotifyImageView> UINotifyView::imageView() {
  if (!imageView_) {
    imageView_ = std::make_shared<NotifyImageView>();
    imageView_->image = image_;
    imageView_->setBackgroundColor(platform::Color::clear());
    // Hidden until setCurrentOpacity gets a value above 0; the label starts the same way.
    imageView_->layer.opacity = 0;
  }
  return imageView_;
}

std::shared_ptr<NotifyLabel> UINotifyView::textLabel() {
  if (!textLabel_) {
    textLabel_ = std::make_shared<NotifyLabel>();
    textLabel_->setFont(platform::Font::boldSystemFont(14));
    textLabel_->setTextColor(platform::Color::white());
    textLabel_->setBackgroundColor(platform::Color::clear());
    textLabel_->setText(text_);
    textLabel_->layer.opacity = 0;
  }
  return textLabel_;
}

// Centres picture and text side by side. On a 280 x 45 panel, a 40 x 40 pixel picture takes 20 x
// 20 and a text 100 wide gives x = (280 - 20 - 100) / 2 = 80: picture at (80, 12.5), text from
// 100. Content wider than the panel makes x negative and sticks out equally on both sides.
void UINotifyView::layoutSubviews() {
  const platform::Size panel = backgroundView()->frame().size;
  double iw = 0, ih = 0;
  if (image_) {
    iw = image_->width() / 2.0;
    ih = image_->height() / 2.0;
  }
  // The text's natural width in the label's font, as high as the panel.
  double tw = 0;
  if (!text_.empty()) {
    // The font must match the one set in textLabel(), or the measured width will not fit the shown
    // text.
    platform::Label measure;
    measure.setFont(platform::Font::boldSystemFont(14));
    measure.setText(text_);
    measure.sizeToFit();
    tw = measure.frame().size.width;
  }
  const double x = (panel.width - iw - tw) / 2;
  imageView()->setFrame(platform::Rect::make(x, (panel.height - ih) / 2, iw, ih));
  textLabel()->setFrame(platform::Rect::make(x + iw, 0, tw, panel.height));
}

// Only the panel takes the value itself; picture and text switch fully on for anything above 0. At
// 0.75 they are opaque over a panel of 75% black.
void UINotifyView::setCurrentOpacity(double v) {
  imageView()->layer.opacity = v > 0 ? 1 : 0;
  textLabel()->layer.opacity = v > 0 ? 1 : 0;
  backgroundView()->setBackgroundColor(platform::Color{0, 0, 0, v});
  currentOpacity_ = v;
}

void UINotifyView::setImage(std::optional<platform::Image> image) {
  image_ = std::move(image);
  if (imageView_) imageView_->image = image_;
  layoutSubviews();
}

void UINotifyView::setText(std::string text) {
  text_ = std::move(text);
  if (textLabel_) textLabel_->setText(text_);
  layoutSubviews();
}

void UINotifyView::setRoundness(double r) {
  roundness_ = r;
  if (backgroundView_) backgroundView_->layer.cornerRadius = r;
}

void UINotifyView::setBorderColor(platform::Color c) {
  borderColor_ = c;
  if (backgroundView_) backgroundView_->layer.borderColor = c;
}

void UINotifyView::presentWithDuration(double duration, double speed, const std::shared_ptr<platform::View>&,
                                       std::function<void()> completion) {
  isAnimating_ = true;
  // Needs a toast owned by a shared_ptr; otherwise the weak pointer is empty and nothing follows
  // the fade-in.
  std::weak_ptr<View> weak = weak_from_this();
  platform::ViewAnimation::beginAnimations(std::string("fadeIn"), nullptr);
  platform::ViewAnimation::setAnimationDuration(speed);
  platform::ViewAnimation::setAnimationDelegate(weak);
  platform::ViewAnimation::setAnimationDidStopSelector(
      [weak, duration, speed, completion](const std::optional<std::string>&, bool finished, void*) {
        if (auto self = std::static_pointer_cast<UINotifyView>(weak.lock()))
          self->fadeInDidStop(finished, duration, speed, completion);
      });
  setCurrentOpacity(destinationOpacity_);
  platform::ViewAnimation::commitAnimations();
}

void UINotifyView::fadeInDidStop(bool finished, double duration, double speed, std::function<void()> completion) {
  // When interrupted, no fade-out is scheduled, isAnimating stays true and the completion is not
  // run.
  if (!finished) return;
  fadeAfter(duration, speed, std::move(completion));
}

void UINotifyView::fadeAfter(double delay, double speed, std::function<void()> completion) {
  std::weak_ptr<View> weak = weak_from_this();
  performBlockAfterDelay(
      [weak, speed, completion = std::move(completion)] {
        auto self = std::static_pointer_cast<UINotifyView>(weak.lock());
        // The toast may have been dropped during the hold.
        if (!self) return;
        platform::ViewAnimation::beginAnimations(std::string("fadeOut"), nullptr);
        platform::ViewAnimation::setAnimationDuration(speed);
        platform::ViewAnimation::setAnimationDelegate(weak);
        platform::ViewAnimation::setAnimationDidStopSelector(
            [weak, completion](const std::optional<std::string>&, bool finished, void*) {
              if (auto s = std::static_pointer_cast<UINotifyView>(weak.lock())) s->fadeOutDidStop(finished, completion);
            });
        self->setCurrentOpacity(0);
        platform::ViewAnimation::commitAnimations();
      },
      delay);
}

void UINotifyView::fadeOutDidStop(bool, const std::function<void()>& completion) {
  // Cleared before the completion runs, so that it may present the toast again. The finished flag
  // is ignored: an interrupted fade-out completes too.
  isAnimating_ = false;
  if (completion) completion();
}

}  // namespace openplatform
