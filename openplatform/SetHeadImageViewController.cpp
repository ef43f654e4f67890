/*
 * Lets the user move and zoom a picture behind a square frame, cuts out the framed part and hands
 * it to the delegate for upload. setImage() fits the picture to the frame, the scroll view then
 * holds the user's choice as zoom and offset, and doSelect() turns these back into picture pixels.
 * The delegate answers with a sequence number, kept in seq_, where -1 means that no upload is
 * running. The result comes back through setViewControllerResponse(), which shows a toast: after
 * success its removal tells the delegate to close, after failure the editor stays open for a
 * retry. Delayed work holds the controller weakly and compares a counter, so a newer click or
 * toast cancels older timers.
 */
#include "openplatform/SetHeadImageViewController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "openplatform/VkpDataReport.h"
#include "openplatform/VornexOAuth.h"
#include "platform/app/AppResources.h"
#include "platform/app/Application.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/AppFolders.h"
#include "platform/net/Reachability.h"
#include "platform/notify/NotificationCenter.h"

namespace openplatform {
namespace {

using platform::Rect;

constexpr const char* kNetworkText = "网络有问题，检查一下网络再重试:)";
constexpr const char* kSuccessText = "设置成功";
constexpr const char* kFailedText = "设置出错了，请重新登录再尝试下呢:)";
// Doubles as state: selectBtnClick() compares the button's title with this text to tell a retry
// from a first choice.
constexpr const char* kRetryTitle = "重试";

// The bundle's pictures are a few kilobytes each.
constexpr size_t kMaxBundlePictureBytes = 4u << 20;

// A missing path or a failed read gives nullopt, which the callers here pass on unchecked as "no
// picture".
std::optional<platform::Image> bundlePicture(const std::string& name) {
  auto path = platform::AppResources::pathForResource("VornexOpenApi_IOS_Bundle.bundle/" + name + ".png");
  if (!path) return std::nullopt;
  const auto bytes = platform::readFile(*path, kMaxBundlePictureBytes);
  if (!bytes) return std::nullopt;
  return platform::Image::fromPng(*bytes);
}

double wallSeconds() { return std::chrono::duration<double>(platform::wallClockNow().time_since_epoch()).count(); }

void report(int action, const std::string& appId) {
  VkpDataReport::reportData(0, std::to_string(action), appId, std::nullopt);
}

// One UTF-8 sequence's length at `at` (a stray byte counts as one character).
size_t sequenceLength(const std::string& s, size_t at, uint32_t& codePoint) {
  // The lead byte gives the length, and its low bits start the code point: C3 A9 has length 2,
  // 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
  const auto c = static_cast<unsigned char>(s[at]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as a single byte, so the loop below stays
  // inside the string.
  if (at + n > s.size()) n = 1;
  codePoint = n == 1 ? c : c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) codePoint = (codePoint << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return n;
}

}  // namespace

// A missing or empty file name becomes "jyPic". The nick is stored as it is here; viewDidLoad()
// shortens and shows it once the label exists.
SetHeadImageViewController::SetHeadImageViewController(std::optional<std::string> fileName,
                                                       std::optional<std::string> nick,
                                                       std::weak_ptr<SetHeadImageDelegate> delegate, std::string appId)
    : nick_(std::move(nick)),
      delegate_(std::move(delegate)),
      fileName_(fileName && !fileName->empty() ? *fileName : std::string("jyPic")),
      appId_(std::move(appId)) {}

SetHeadImageViewController::~SetHeadImageViewController() {
  if (activeObserver_) platform::NotificationCenter::defaultCenter().removeObserver(*activeObserver_);
}

// Height of the dark strip above and below the square. A 320 by 480 view gives (480 - 320) / 2 =
// 80.
double SetHeadImageViewController::bandHeight() const { return (height_ - width_) / 2; }

void SetHeadImageViewController::viewDidLoad() {
  platform::ViewController::viewDidLoad();
  auto v = view();
  width_ = v->bounds().size.width;
  height_ = v->bounds().size.height;
  // With a 320 by 480 view the top band covers 0 to 80, the square 80 to 400 and the bottom band
  // 400 to 480; the toolbar starts at 425, inside the bottom band.
  const double W = width_, H = height_, band = (H - W) / 2;
  scrollView_ = std::make_shared<HeadScrollView>(v->bounds());
  scrollView_->setBackgroundColor(platform::Color::black());
  v->addSubview(scrollView_);
  headImage_ = std::make_shared<HeadImageView>();
  scrollView_->addSubview(headImage_);
  topView_ = std::make_shared<platform::View>(Rect::make(0, 0, W, band));
  bottomView_ = std::make_shared<platform::View>(Rect::make(0, W + band, W, band));
  for (auto& b : {topView_, bottomView_}) {
    b->setBackgroundColor(platform::Color{0, 0, 0, 0.6});
    v->addSubview(b);
  }
  destRectView_ = std::make_shared<DestRectView>(Rect::make(0, band, W, W));
  destRectView_->setBackgroundColor(platform::Color::clear());
  v->addSubview(destRectView_);
  toolbar_ = std::make_shared<HeadToolbar>(Rect::make(0, H - 55, W, 55));
  toolbar_->cancelBtn = std::make_shared<HeadBarButton>(HeadBarButton{"取消"});
  toolbar_->selectBtn = std::make_shared<HeadBarButton>(HeadBarButton{"选取"});
  lable_ = std::make_shared<platform::Label>(Rect::make((W - 90) / 2, 12.5, 90, 30));
  lable_->setText("移动和缩放");
  lable_->setFont(platform::Font::systemFont(14));
  lable_->setTextColor(platform::Color::white());
  toolbar_->addSubview(lable_);
  v->addSubview(toolbar_);
  jyImage_ = std::make_shared<HeadImageView>(Rect::make(0, 25, 18, 20));
  jyImage_->image = bundlePicture("jyicon");
  nickLabel_ = std::make_shared<platform::Label>(Rect::make(0, 25, 0, 20));
  nickLabel_->setTextColor(platform::Color::white());
  nickLabel_->setFont(platform::Font::systemFont(18));
  topView_->addSubview(jyImage_);
  topView_->addSubview(nickLabel_);

  // Set before the observer is added, so an activation that arrives before a choice does not start
  // an upload.
  seq_ = -1;
  isSetUserPic_ = false;
  // The observer holds the controller weakly, so the notification center does not keep a closed
  // editor alive. The weak pointer works only if a shared_ptr owns the controller.
  std::weak_ptr<ViewController> weak = weak_from_this();
  activeObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kApplicationDidBecomeActiveNotification, nullptr, [weak](const platform::Notification&) {
        if (auto c = std::static_pointer_cast<SetHeadImageViewController>(weak.lock())) c->applicationDidBecomeActive();
      });
  enterTime_ = wallSeconds();
  // Spins until setImage() delivers the picture.
  showSpinner();
  // Repeats a nick that was given before the label existed, this time with shortening and layout.
  if (nick_) setNick(nick_);
}

void SetHeadImageViewController::viewDidUnload() {
  if (activeObserver_) platform::NotificationCenter::defaultCenter().removeObserver(*activeObserver_);
  // Resetting the handle keeps the destructor from removing the same observer again.
  activeObserver_.reset();
  isSetUserPic_ = false;
}

// Ends the editor as a tap on cancel would, including the cancel report and the delegate call.
void SetHeadImageViewController::didReceiveMemoryWarning() { cancelBtnClick(); }

void SetHeadImageViewController::showSpinner() {
  // Removes an earlier spinner first, so that repeated calls do not leave a second one in the
  // view.
  stopSpinner();
  activityView_ = std::make_shared<ActivityIndicator>(Rect::make((width_ - 37) / 2, 240 - 18.5, 37, 37));
  activityView_->animating = true;
  view()->addSubview(activityView_);
}

void SetHeadImageViewController::stopSpinner() {
  if (!activityView_) return;
  activityView_->animating = false;
  activityView_->removeFromSuperview();
  activityView_.reset();
}

void SetHeadImageViewController::setImage(const platform::Image& image) {
  // Forces the view to load first: resetImage() needs the scroll view and the measured width, and
  // loading starts the spinner that is stopped below.
  view();
  // 64-bit values keep the product of two 32-bit sides from overflowing.
  const uint64_t w = image.width(), h = image.height();
  if (w * h > kMaxPixels) {
    // The longer side becomes kMaxEditSide and the other follows in proportion, so the aspect
    // ratio holds up to rounding.
    const double nw = w > h ? kMaxEditSide : std::round(double(w) * kMaxEditSide / double(h));
    const double nh = w > h ? std::round(double(h) * kMaxEditSide / double(w)) : kMaxEditSide;
    image_ = image.scaled(static_cast<uint32_t>(nw), static_cast<uint32_t>(nh));
  } else {
    image_ = image;
  }
  resetImage();
  stopSpinner();
}

void SetHeadImageViewController::resetImage() {
  if (!image_ || image_->empty()) return;
  const double W = width_, band = bandHeight();
  const double pw = image_->width(), ph = image_->height();
  // The shorter side fills the square (the screen's width).
  const double dw = pw > ph ? pw * W / ph : W;
  // For an 800 by 600 picture and W = 320, dw is 800 * 320 / 600 = 426.67 and dh is 320, so the
  // picture covers the square with nothing left empty.
  const double dh = pw > ph ? W : ph * W / pw;
  headImage_->image = image_;
  // The frame has the picture's own pixel size; the zoom scale does the shrinking. That is why
  // framedSquare() can divide by the zoom to get pixels.
  headImage_->setFrame(Rect::make(0, 0, pw, ph));
  scrollView_->contentSize = {dw, dh};
  // The inset of one band lets the picture's top and bottom edges scroll as far as the square's
  // edges rather than the screen's.
  scrollView_->contentInset = {band, 0, band + 1, 1};
  scrollView_->minimumZoomScale = dw / pw;
  // The largest zoom is at least twice the smallest: 0.533 gives 1.067, while 0.5 or less gives 1.
  scrollView_->maximumZoomScale = scrollView_->minimumZoomScale > 0.5 ? 2 * scrollView_->minimumZoomScale : 1;
  scrollView_->zoomScale = scrollView_->minimumZoomScale;
  // Centres the picture in the square. In the 800 by 600 example with a band of 80 the offset is
  // (53.33, -80).
  scrollView_->contentOffset = {(dw - W) / 2, (dh - W) / 2 - band};
}

// Cuts by display weight, not bytes: code points below 256 count 1, others 2. A nick within the
// limit comes back unchanged.
std::string SetHeadImageViewController::shortenNick(const std::string& nick) {
  int weight = 0;
  size_t previous = 0;
  for (size_t at = 0; at < nick.size();) {
    uint32_t cp = 0;
    const size_t n = sequenceLength(nick, at, cp);
    weight += cp < 256 ? 1 : 2;
    // `previous` is the start of the last character that still fitted, so that one is dropped too
    // and makes room for the ellipsis. If the limit is passed at the "d" of "abcd", the result is
    // "ab…".
    if (weight > kNickWeightLimit) return nick.substr(0, previous) + "…";
    previous = at;
    at += n;
  }
  return nick;
}

void SetHeadImageViewController::setNick(const std::optional<std::string>& nick) {
  nick_ = nick;
  // Before the view has loaded, the nick is just remembered.
  if (!nick || !nickLabel_) return;
  nick_ = shortenNick(*nick);
  nickLabel_->setText(*nick_);
  nickLabel_->sizeToFit();
  const double W = width_;
  const double textWidth = nickLabel_->frame().size.width, iconWidth = jyImage_->frame().size.width;
  // Icon and text are centred together: with W = 320, a text of 100 and an icon of 18, x is 101
  // and the label starts at 122.5.
  const double x = (W - textWidth - iconWidth) / 2;
  jyImage_->setFrame(Rect::make(x, 25, iconWidth, jyImage_->frame().size.height));
  nickLabel_->setFrame(Rect::make(x + iconWidth + 3.5, 25, textWidth, nickLabel_->frame().size.height));
}

bool SetHeadImageViewController::setViewControllerData(const platform::Json& data) {
  const platform::Json* nick = data.isObject() ? data.find("nick") : nullptr;
  // Data that is not an object, or whose nick is missing, not a text or empty, is refused and the
  // present nick stays.
  if (!nick || !nick->asString() || nick->asString()->empty()) return false;
  setNick(*nick->asString());
  return true;
}

// Maps the square from screen points to picture pixels, leaving out one point along each side. The
// band is added to y because the square starts that far below the scroll view's top. Offset
// (53.33, -80) at zoom 0.5333 gives x = 101.9, y = 1.9 and side 318 / 0.5333 = 596.25.
SetHeadImageViewController::Cut SetHeadImageViewController::framedSquare() const {
  const double z = scrollView_->zoomScale, W = width_, band = bandHeight();
  return Cut{(scrollView_->contentOffset.x + 1) / z, (scrollView_->contentOffset.y + band + 1) / z, (W - 2) / z};
}

std::optional<platform::Image> SetHeadImageViewController::cutSquare(const platform::Image& picture, double x, double y,
                                                                     double side) {
  // Only the side is rounded to whole pixels (596.25 becomes 596); x and y stay fractional. A side
  // that rounds to 0 gives no cut.
  const auto n = static_cast<uint32_t>(std::lround(side));
  if (n == 0 || picture.empty()) return std::nullopt;
  // The square drawn into a context of its own size: what lies outside the picture stays clear.
  auto cut = platform::Image::drawnInContext(n, n, picture, -x, -y, picture.width(), picture.height());
  if (cut && n > kMaxCutSide) cut = cut->scaled(640, 640);
  return cut;
}

// Locks the button against a second tap, reports the click and leaves the work to doSelect() 10 ms
// later. Needs a loaded view, since the toolbar is created there.
void SetHeadImageViewController::selectBtnClick() {
  toolbar_->selectBtn->enabled = false;
  clickTime_ = wallSeconds();
  if (toolbar_->selectBtn->title == kRetryTitle) {
    report(VkpDataReport::kHeadPicRetry, appId_);
  } else {
    VkpDataReport::reportDataWithTime(0, std::to_string(VkpDataReport::kHeadPicSelect), appId_, secondsSinceEnter(),
                                      std::nullopt);
  }
  // A later click raises the counter, so an earlier delayed call finds another number and does
  // nothing.
  const uint64_t generation = ++timer_;
  std::weak_ptr<ViewController> weak = weak_from_this();
  platform::DispatchQueue::main()->after(std::chrono::milliseconds(10), [weak, generation] {
    auto c = std::static_pointer_cast<SetHeadImageViewController>(weak.lock());
    if (c && c->timer_ == generation) c->doSelect();
  });
}

double SetHeadImageViewController::secondsSinceEnter() const { return wallSeconds() - enterTime_; }

void SetHeadImageViewController::dropToast() {
  // Raising the counter disarms the removal timer of the toast being dropped; otherwise it could
  // take away its successor.
  ++toastTimer_;
  if (!notify_) return;
  notify_->removeFromSuperview();
  notify_.reset();
}

void SetHeadImageViewController::retryToast(const std::string& text) {
  // Cleared so that removeNotifyView() takes the toast down without telling the delegate to close.
  isCancelled_ = false;
  dropToast();
  toolbar_->selectBtn->title = kRetryTitle;
  showNotify(bundlePicture("error"), text);
}

void SetHeadImageViewController::doSelect() {
  // Marks an upload as wanted. If the app becomes active while this is set and seq_ is still -1,
  // the selection runs again.
  isSetUserPic_ = true;
  auto probe = platform::Reachability::withHostName(VornexOAuth::publicWebHost());
  if (!probe || probe->currentReachabilityStatus() == platform::NetworkStatus::NotReachable) {
    toolbar_->selectBtn->enabled = true;
    // Without a network the wish is withdrawn, so the user has to press retry.
    isSetUserPic_ = false;
    retryToast(kNetworkText);
    return;
  }
  if (!image_) {
    toolbar_->selectBtn->enabled = true;
    return;
  }
  const Cut c = framedSquare();
  auto cut = cutSquare(*image_, c.x, c.y, c.side);
  auto d = delegate();
  if (!d || !d->didFinishedSetUserLocalPic) return;
  auto keep = shared_from_this();  // the delegate may close the editor
  seq_ = cut ? d->didFinishedSetUserLocalPic(*this, *cut, fileName_) : -1;
  // -1 means there was no cut or the delegate did not start an upload. The second try takes a
  // smaller square a quarter in from the left and top: for 800 by 600 it is 300 wide at (200,
  // 150), which lies wholly inside the picture.
  if (seq_ == -1) {
    const double side = std::floor(std::min(image_->width(), image_->height()) / 2.0);
    auto second = cutSquare(*image_, image_->width() / 4.0, image_->height() / 4.0, side);
    seq_ = second ? d->didFinishedSetUserLocalPic(*this, *second, fileName_) : -1;
    if (seq_ == -1) {
      toolbar_->selectBtn->enabled = true;
      return;
    }
  }
  // An upload is running now; the button stays disabled until setViewControllerResponse() enables
  // it.
  showSpinner();
}

// Ends the running upload. Returns false and changes nothing when there is no response.
bool SetHeadImageViewController::setViewControllerResponse(const std::optional<APIResponse>& response) {
  if (!response) return false;
  toolbar_->selectBtn->enabled = true;
  seq_ = -1;
  isSetUserPic_ = false;
  // Assumes success, where removing the toast closes the editor; both failure branches undo it
  // through retryToast().
  isCancelled_ = true;
  stopSpinner();
  // Removes the old toast first, so showNotify() builds and times a new one for this result.
  dropToast();
  const platform::Json* ret =
      response->jsonResponse && response->jsonResponse->isObject() ? response->jsonResponse->find("ret") : nullptr;
  // A failed call or a missing body is shown as a network problem; a body that arrived is judged
  // by its "ret", where 0 means success.
  if (response->retCode != 0 || !response->jsonResponse) {
    retryToast(kNetworkText);
    report(VkpDataReport::kHeadPicUploadFailed, appId_);
  } else if (ret && ret->asNumber() && *ret->asNumber() == 0) {
    showNotify(bundlePicture("success"), kSuccessText);
    report(VkpDataReport::kHeadPicUploadSucceeded, appId_);
  } else {
    // Another number, or no number at all: the upload did not take.
    retryToast(kFailedText);
    report(VkpDataReport::kHeadPicUploadFailed, appId_);
  }
  return true;
}

void SetHeadImageViewController::showNotify(std::optional<platform::Image> image, const std::string& text) {
  if (notify_) {
    notify_->setImage(std::move(image));
    notify_->setText(text);
  } else {
    notify_ = UINotifyView::notifyViewWithImage(std::move(image), text);
    const auto b = view()->bounds().size;
    const auto f = notify_->frame().size;
    notify_->setFrame(Rect::make((b.width - f.width) / 2, (b.height - f.height) / 2, f.width, f.height));
  }
  // A toast that is still animating just gets the new picture and text and keeps its earlier
  // timer.
  if (notify_->isAnimating()) return;
  view()->addSubview(notify_);
  notify_->presentWithDuration(1, 0.5, view(), nullptr);
  const uint64_t generation = ++toastTimer_;
  std::weak_ptr<ViewController> weak = weak_from_this();
  platform::DispatchQueue::main()->after(std::chrono::milliseconds(1100), [weak, generation] {
    auto c = std::static_pointer_cast<SetHeadImageViewController>(weak.lock());
    if (c && c->toastTimer_ == generation) c->removeNotifyView();
  });
}

void SetHeadImageViewController::removeNotifyView() {
  // Also disarms the pending timer when the removal came from the animation's completion instead.
  ++toastTimer_;
  if (notify_) {
    notify_->removeFromSuperview();
    notify_.reset();
  }
  if (!isCancelled_) return;
  // Reached after a successful upload; seq_ was reset by then, so the delegate gets -1 unless
  // another upload has started.
  if (auto d = delegate(); d && d->didCancelled) d->didCancelled(seq_);
}

void SetHeadImageViewController::cancelBtnClick() {
  clickTime_ = wallSeconds();
  VkpDataReport::reportDataWithTime(0, std::to_string(VkpDataReport::kHeadPicCancel), appId_, secondsSinceEnter(),
                                    std::nullopt);
  // Passes the number of the running upload, or -1 if there is none, so the delegate can tell
  // which one the cancel concerns.
  if (auto d = delegate(); d && d->didCancelled) d->didCancelled(seq_);
}

void SetHeadImageViewController::scrollViewWillBeginDragging() { report(VkpDataReport::kHeadPicDragStarted, appId_); }

void SetHeadImageViewController::applicationDidBecomeActive() {
  // Select runs again only when an upload was asked for and none is running: never a second one.
  if (isSetUserPic_ && seq_ == -1) {
    stopSpinner();
    selectBtnClick();
    return;
  }
  if (notify_ && notify_->isAnimating()) {
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Presents the interrupted toast again, with a completion that removes it and, after a
    // success, closes the editor.
    notify_->presentWithDuration(1, 0.5, view(), [weak] {
      if (auto c = std::static_pointer_cast<SetHeadImageViewController>(weak.lock())) c->removeNotifyView();
    });
  }
}

}  // namespace openplatform
