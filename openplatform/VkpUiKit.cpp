#include "openplatform/VkpUiKit.h"

#include "openplatform/SetHeadImageViewController.h"
#include "openplatform/net/VkpApiTool.h"

namespace openplatform {

std::shared_ptr<VkpUiKit> VkpUiKit::initWithAppId(std::string appId) {
  return std::shared_ptr<VkpUiKit>(new VkpUiKit(std::move(appId)));
}

VkpUiKit::~VkpUiKit() { closeWindow(); }

bool VkpUiKit::popWebViewWnd(const std::string& url, const std::optional<std::string>& title,
                             std::weak_ptr<VkpWebViewKitDelegate> delegate) {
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
  if (webViewKit_) webViewKit_->doCloseWithNotAnimation();
  webViewKit_ = VkpWebViewKit::create(url, title, delegate);
  return webViewKit_->getViewController(url, title, std::move(delegate));
}

std::shared_ptr<platform::ViewController> VkpUiKit::editorViewController() const { return headImageViewController_; }

std::shared_ptr<SetHeadImageViewController> VkpUiKit::windowEditor() const {
  if (!window_) return nullptr;
  return std::dynamic_pointer_cast<SetHeadImageViewController>(window_->rootViewController());
}

bool VkpUiKit::setViewControllerData(const platform::Json&) { return false; }
bool VkpUiKit::setViewControllerResponse(const std::optional<APIResponse>&) { return false; }

void VkpUiKit::doClose() {
  if (window_) {
    VkpApiTool::MoveAllWindowIntoScreen(windowsArray_, false);
    windowsArray_.clear();
    closeWindow();
  }
  headImageViewController_.reset();
}

void VkpUiKit::closeWindow() {
  if (!window_) return;
  ++timer_;
  window_->setRootViewController(nullptr);
  window_->setHidden(true);
  if (keywindow_) keywindow_->makeKeyAndVisible();
  keywindow_.reset();
  window_.reset();
  windowsArray_.clear();
}

}  // namespace openplatform
