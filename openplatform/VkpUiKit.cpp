/*
 * Shows a head-picture editor, either in a window of the kit's own or as a controller the caller
 * presents, and opens web pages through a lazily made web kit. An editor is created without its
 * picture and nickname: both wait in the pending fields until a delayed block on the main queue
 * hands them over. A counter ties each block to the request that started it, so a newer request or
 * the closing of the window turns older blocks into no-ops. While the kit's window is up, its
 * editor takes precedence over the caller's for data, responses and the delivery.
 */
#include "openplatform/VkpUiKit.h"

#include "openplatform/SetHeadImageViewController.h"
#include "openplatform/VkpDataReport.h"
#include "openplatform/net/VkpApiTool.h"
#include "platform/device/DeviceProfile.h"

namespace openplatform {

std::shared_ptr<VkpUiKit> VkpUiKit::initWithAppId(std::string appId) {
  return std::shared_ptr<VkpUiKit>(new VkpUiKit(std::move(appId)));
}

VkpUiKit::~VkpUiKit() { closeWindow(); }

bool VkpUiKit::popWebViewWnd(const std::string& url, const std::optional<std::string>& title,
                             std::weak_ptr<VkpWebViewKitDelegate> delegate) {
  // The web kit stays in webViewKit_ after its window closes, so later calls take this branch, and
  // openWithUrl replaces url, title and delegate before it opens again.
  if (webViewKit_) {
    webViewKit_->openWithUrl(url, title, std::move(delegate));
  } else {
    webViewKit_ = VkpWebViewKit::create(url, title, std::move(delegate));
    webViewKit_->open();
  }
  return true;
}

std::shared_ptr<VkpWebViewController> VkpUiKit::getWebViewController(const std::string& url,
                                                                     const std::optional<std::string>& title,
                                                                     std::weak_ptr<VkpWebViewKitDelegate> delegate) {
  // The old kit is closed without animation, so its window is gone before the pointer is replaced.
  // The new kit only makes a controller here; it gets no window, since the caller presents the
  // controller.
  if (webViewKit_) webViewKit_->doCloseWithNotAnimation();
  webViewKit_ = VkpWebViewKit::create(url, title, delegate);
  return webViewKit_->getViewController(url, title, std::move(delegate));
}

std::shared_ptr<platform::ViewController> VkpUiKit::editorViewController() const { return headImageViewController_; }

std::shared_ptr<SetHeadImageViewController> VkpUiKit::windowEditor() const {
  if (!window_) return nullptr;
  return std::dynamic_pointer_cast<SetHeadImageViewController>(window_->rootViewController());
}

bool VkpUiKit::setViewControllerData(const platform::Json& data) {
  if (auto e = windowEditor()) return e->setViewControllerData(data);
  if (headImageViewController_) return headImageViewController_->setViewControllerData(data);
  return false;
}

bool VkpUiKit::setViewControllerResponse(const std::optional<APIResponse>& response) {
  if (!response) return false;
  if (auto e = windowEditor()) return e->setViewControllerResponse(response);
  if (headImageViewController_) return headImageViewController_->setViewControllerResponse(response);
  return false;
}

std::shared_ptr<SetHeadImageViewController> VkpUiKit::makeEditor(std::weak_ptr<SetHeadImageDelegate> delegate,
                                                                 const std::optional<std::string>& fileName,
                                                                 const std::optional<std::string>& userNick) {
  return std::make_shared<SetHeadImageViewController>(fileName, userNick, std::move(delegate), appId_);
}

bool VkpUiKit::popSetHeadImageViewWnd(std::weak_ptr<SetHeadImageDelegate> delegate, const platform::Image& picture,
                                      const std::optional<std::string>& fileName,
                                      const std::optional<std::string>& userNick) {
  // A second call while the window is up is refused and changes nothing: the first editor and its
  // pending delivery stay as they are.
  if (picture.empty() || window_) return false;
  // The key window is remembered and the other windows are moved before window_ exists. Afterwards
  // keyWindow() could give the kit's own window, and closeWindow would have nothing to give the
  // key status back to.
  keywindow_ = platform::Window::keyWindow();
  moveWindowsOutOfScreen();
  const auto screen = platform::Device::screen();
  window_ = std::make_shared<platform::Window>(
      platform::Rect::make(0, 0, screen.width > 0 ? screen.width : 320, screen.height > 0 ? screen.height : 480));
  auto editor = makeEditor(std::move(delegate), fileName, userNick);
  window_->setRootViewController(editor);
  window_->makeKeyAndVisible();
  windowsArray_.push_back(window_);
  VkpDataReport::reportData(0, std::to_string(VkpDataReport::kHeadPicEditorCreated), appId_, std::nullopt);
  startDelivery(kWindowDeliverySeconds, picture, userNick);
  return true;
}

std::shared_ptr<SetHeadImageViewController> VkpUiKit::getHeadImageViewController(
    std::weak_ptr<SetHeadImageDelegate> delegate, const std::optional<platform::Image>& picture,
    const std::optional<std::string>& fileName, const std::optional<std::string>& userNick) {
  if (!picture || picture->empty()) return nullptr;
  headImageViewController_ = makeEditor(std::move(delegate), fileName, userNick);
  VkpDataReport::reportData(0, std::to_string(VkpDataReport::kHeadPicEditorCreated), appId_, std::nullopt);
  startDelivery(kControllerDeliverySeconds, *picture, userNick);
  return headImageViewController_;
}

void VkpUiKit::startDelivery(double seconds, platform::Image picture, std::optional<std::string> nick) {
  pendingImage_ = std::move(picture);
  pendingNick_ = std::move(nick);
  // Each request takes a new number: after two quick requests the blocks carry 1 and 2 while
  // timer_ is 2, so the first returns at once and the second delivers the newer data. The block
  // holds the kit weakly, so a waiting delivery doesn't keep it alive.
  const uint64_t generation = ++timer_;
  std::weak_ptr<VkpUiKit> weak = weak_from_this();
  platform::DispatchQueue::main()->after(
      std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(seconds)),
      [weak, generation] {
        if (auto k = weak.lock()) k->deliver(generation);
      });
}

void VkpUiKit::deliver(uint64_t generation) {
  if (generation != timer_) return;
  // The target is looked up now and not when the delivery was started; if there is none, the
  // pending data is dropped.
  auto target = windowEditor();
  if (!target) target = headImageViewController_;
  auto image = std::move(pendingImage_);
  auto nick = std::move(pendingNick_);
  // Moving from an optional leaves it engaged with a moved-from value, so the fields are emptied
  // explicitly.
  pendingImage_.reset();
  pendingNick_.reset();
  if (!target) return;
  if (nick) target->setNick(nick);
  if (image) target->setImage(*image);
}

void VkpUiKit::moveWindowsOutOfScreen() {
  const auto screen = platform::Device::screen();
  const double sw = screen.width > 0 ? screen.width : 320, sh = screen.height > 0 ? screen.height : 480;
  // The right and bottom edges are exclusive: on a 320 by 480 screen x = 319 is inside and x = 320
  // is not.
  auto inside = [&](double x, double y) { return x >= 0 && y >= 0 && x < sw && y < sh; };
  for (const auto& w : platform::Window::applicationWindows()) {
    const std::string d = w->description();
    if (d.rfind("<UITextEffectsWindow", 0) == 0 || d.rfind("<_UIAlertNormalizingOverlayWindow", 0) == 0 ||
        d.rfind("<_UIAlertOverlayWindow", 0) == 0)
      continue;
    const auto f = w->frame();
    const double x = f.origin.x, y = f.origin.y, fw = f.size.width, fh = f.size.height;
    // Collects a window with none of its four corners on the screen. On a 320 wide screen a 320
    // wide window at x = 320 has corners at 320 and 640 and is collected; one at x = 0 is not.
    if (!inside(x, y) && !inside(x + fw, y) && !inside(x, y + fh) && !inside(x + fw, y + fh))
      windowsArray_.push_back(w);
  }
  VkpApiTool::MoveAllWindowOutOfScreen(windowsArray_, false);
}

void VkpUiKit::doClose() {
  if (window_) {
    // The windows must be moved back before closeWindow, which empties windowsArray_ as well.
    VkpApiTool::MoveAllWindowIntoScreen(windowsArray_, false);
    windowsArray_.clear();
    closeWindow();
  }
  headImageViewController_.reset();
}

void VkpUiKit::animationFinished(const std::optional<std::string>& name, bool finished) {
  if (finished && name == "moveOutOfFrame") closeWindow();
}

void VkpUiKit::closeWindow() {
  if (!window_) return;
  // Cancels a delivery still waiting: its block carries the older number and finds that it no
  // longer matches.
  ++timer_;
  // The editor is reached through the window's root controller, so the nickname has to be read for
  // the report before the root is cleared below.
  if (auto editor = windowEditor()) {
    const bool named = editor->nick() && !editor->nick()->empty();
    VkpDataReport::reportData(0,
                              std::to_string(named ? VkpDataReport::kHeadPicClosedWithNickname
                                                   : VkpDataReport::kHeadPicClosedWithoutNickname),
                              appId_, std::nullopt);
  }
  window_->setRootViewController(nullptr);
  window_->setHidden(true);
  if (keywindow_) keywindow_->makeKeyAndVisible();
  keywindow_.reset();
  window_.reset();
  windowsArray_.clear();
}

}  // namespace openplatform
