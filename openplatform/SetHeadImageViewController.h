#pragma once
// The head-picture editor: the user moves and scales a picture under a square frame as wide as the
// screen; select cuts the framed square (at most 640 x 640) and hands it to the session, which
// uploads it; toasts tell success, failure or no network, and the screen reports its actions.
// Main thread only. The scroll view, picture view, toolbar and spinner are small models here: the
// view layer has none of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "openplatform/UINotifyView.h"
#include "openplatform/net/APIResponse.h"
#include "platform/image/Image.h"
#include "platform/json/Json.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace openplatform {

class SetHeadImageViewController;

// The editor's receiver (the session); each slot optional.
struct SetHeadImageDelegate {
  // The cut picture and file name; the sequence number of the started upload, or -1.
  std::function<int32_t(SetHeadImageViewController&, const platform::Image&, const std::string& fileName)>
      didFinishedSetUserLocalPic;
  std::function<bool(int32_t seq)> didCancelled;
};

struct EdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
  bool operator==(const EdgeInsets&) const = default;
};

class HeadScrollView : public platform::View {
 public:
  using View::View;
  double zoomScale = 1, minimumZoomScale = 1, maximumZoomScale = 1;
  platform::Point contentOffset;
  EdgeInsets contentInset;
  platform::Size contentSize;
  bool showsScrollIndicators = false;
};

class HeadImageView : public platform::View {
 public:
  using View::View;
  std::optional<platform::Image> image;
};

// The square frame: its own bounds drawn as a white outline of width 1.
class DestRectView : public platform::View {
 public:
  using View::View;
  platform::Color strokeColor = platform::Color::white();
  double lineWidth = 1;
  bool userInteractionEnabled = false;
};

class ActivityIndicator : public platform::View {
 public:
  using View::View;
  bool animating = false;
};

struct HeadBarButton {
  std::string title;
  bool enabled = true;
  double width = 60;
};

class HeadToolbar : public platform::View {
 public:
  using View::View;
  std::shared_ptr<HeadBarButton> cancelBtn, selectBtn;
};

class SetHeadImageViewController : public platform::ViewController {
 public:
  static constexpr uint64_t kMaxPixels = 4194304;  // larger pictures are redrawn first
  static constexpr double kMaxEditSide = 2048, kMaxCutSide = 640;
  static constexpr int kNickWeightLimit = 24;
  static constexpr double kSelectDelay = 0.01, kToastSeconds = 1.1;

  SetHeadImageViewController(std::optional<std::string> fileName, std::optional<std::string> nick,
                             std::weak_ptr<SetHeadImageDelegate> delegate, std::string appId);
  ~SetHeadImageViewController() override;

  void viewDidLoad() override;
  void viewDidUnload() override;
  void didReceiveMemoryWarning() override;  // acts as cancel

  void setImage(const platform::Image& image);
  void setNick(const std::optional<std::string>& nick);
  bool setViewControllerData(const platform::Json& data);
  bool setViewControllerResponse(const std::optional<APIResponse>& response);
  void resetImage();

  void cancelBtnClick();
  void selectBtnClick();
  void scrollViewWillBeginDragging();
  void applicationDidBecomeActive();

  void showNotify(std::optional<platform::Image> image, const std::string& text);
  void removeNotifyView();

  // Nickname shortening: weight 1 below code point 256, else 2, limit 24; the first character that
  // does not fit and the one before it are dropped and "…" appended. Counts code points.
  static std::string shortenNick(const std::string& nick);
  // The framed square of the picture, in picture pixels: ((ox+1)/z, (oy+band+1)/z), side (W-2)/z.
  struct Cut {
    double x = 0, y = 0, side = 0;
  };
  Cut framedSquare() const;
  // A square cut from `picture`, redrawn at 640 x 640 when larger.
  static std::optional<platform::Image> cutSquare(const platform::Image& picture, double x, double y, double side);

  // Accessors.
  const std::optional<std::string>& nick() const { return nick_; }
  const std::string& fileName() const { return fileName_; }
  const std::string& appId() const { return appId_; }
  int32_t seq() const { return seq_; }
  bool isCancelled() const { return isCancelled_; }
  bool isSetUserPic() const { return isSetUserPic_; }
  const std::optional<platform::Image>& image() const { return image_; }
  std::shared_ptr<HeadScrollView> scrollView() const { return scrollView_; }
  std::shared_ptr<HeadImageView> headImage() const { return headImage_; }
  std::shared_ptr<DestRectView> destRectView() const { return destRectView_; }
  std::shared_ptr<platform::Label> nickLabel() const { return nickLabel_; }
  std::shared_ptr<HeadImageView> jyImage() const { return jyImage_; }
  std::shared_ptr<HeadToolbar> toolbar() const { return toolbar_; }
  std::shared_ptr<ActivityIndicator> activityView() const { return activityView_; }
  std::shared_ptr<UINotifyView> notify() const { return notify_; }
  double bandHeight() const;

 private:
  void doSelect();
  void showSpinner();
  void stopSpinner();
  void retryToast(const std::string& text);
  void dropToast();  // stops and drops the toast without telling anyone
  std::shared_ptr<SetHeadImageDelegate> delegate() const { return delegate_.lock(); }
  double secondsSinceEnter() const;

  std::shared_ptr<HeadScrollView> scrollView_;
  std::shared_ptr<HeadImageView> headImage_;
  std::shared_ptr<HeadImageView> jyImage_;
  std::shared_ptr<DestRectView> destRectView_;
  std::shared_ptr<platform::View> topView_, bottomView_;
  std::shared_ptr<platform::Label> nickLabel_;
  std::shared_ptr<HeadToolbar> toolbar_;
  std::shared_ptr<platform::Label> lable_;
  std::optional<platform::Image> image_;
  std::shared_ptr<UINotifyView> notify_;
  bool isCancelled_ = false;
  bool isSetUserPic_ = false;
  int32_t seq_ = -1;
  double enterTime_ = 0, clickTime_ = 0;
  std::optional<std::string> nick_;
  std::weak_ptr<SetHeadImageDelegate> delegate_;
  std::shared_ptr<ActivityIndicator> activityView_;
  std::string fileName_;
  std::string appId_;
  double width_ = 0, height_ = 0;  // the view's size (the screen's)
  uint64_t timer_ = 0;             // generation of the pending select
  uint64_t toastTimer_ = 0;        // generation of the pending toast removal
  std::optional<uint64_t> activeObserver_;
};

}  // namespace openplatform
