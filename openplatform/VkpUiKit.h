#pragma once
// The session's picture kit: it shows the head-picture editor in a window of its own (or hands the
// editor to the caller to present) and opens the library's web dialogs in a web window kit. Made on
// first use for one app id and kept by the session. Main thread only; held by shared_ptr.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "openplatform/VkpWebViewKit.h"
#include "openplatform/net/APIResponse.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/image/Image.h"
#include "platform/json/Json.h"
#include "platform/ui/Window.h"

namespace openplatform {

class SetHeadImageViewController;
struct SetHeadImageDelegate;

class VkpUiKit : public std::enable_shared_from_this<VkpUiKit> {
 public:
  // Seconds before the picture and nickname reach the editor: its own window, or the caller's.
  static constexpr double kWindowDeliverySeconds = 0.01, kControllerDeliverySeconds = 0.1;

  static std::shared_ptr<VkpUiKit> initWithAppId(std::string appId);
  ~VkpUiKit();
  VkpUiKit(const VkpUiKit&) = delete;
  VkpUiKit& operator=(const VkpUiKit&) = delete;

  // The editor in the kit's own window: false without a picture or while the kit shows a window.
  bool popSetHeadImageViewWnd(std::weak_ptr<SetHeadImageDelegate> delegate, const platform::Image& picture,
                              const std::optional<std::string>& fileName, const std::optional<std::string>& userNick);
  // The editor for the caller to present (a previous one is dropped).
  std::shared_ptr<SetHeadImageViewController> getHeadImageViewController(std::weak_ptr<SetHeadImageDelegate> delegate,
                                                                         const std::optional<platform::Image>& picture,
                                                                         const std::optional<std::string>& fileName,
                                                                         const std::optional<std::string>& userNick);
  // Passed to the shown editor (else the caller's); false when there is none.
  bool setViewControllerData(const platform::Json& data);
  bool setViewControllerResponse(const std::optional<APIResponse>& response);

  // Moves the app's windows back and closes the kit's window; drops the caller's editor.
  void doClose();
  void closeWindow();
  // The end of a window animation: a finished "moveOutOfFrame" closes the window.
  void animationFinished(const std::optional<std::string>& name, bool finished);

  // The web dialogs: an existing web kit is reused, else one is made and opened. Always true.
  bool popWebViewWnd(const std::string& url, const std::optional<std::string>& title,
                     std::weak_ptr<VkpWebViewKitDelegate> delegate);
  std::shared_ptr<VkpWebViewController> getWebViewController(const std::string& url,
                                                             const std::optional<std::string>& title,
                                                             std::weak_ptr<VkpWebViewKitDelegate> delegate);
  // The login operations of the kit's interface do nothing.
  std::shared_ptr<platform::ViewController> getLoginViewController() { return nullptr; }
  bool popLoginWnd() { return true; }

  const std::string& appId() const { return appId_; }
  std::shared_ptr<platform::Window> window() const { return window_; }
  std::shared_ptr<VkpWebViewKit> webViewKit() const { return webViewKit_; }
  std::shared_ptr<SetHeadImageViewController> headImageViewController() const { return headImageViewController_; }
  // The caller's editor as a view controller (for the session delegate).
  std::shared_ptr<platform::ViewController> editorViewController() const;
  // The editor shown in the kit's window, if any.
  std::shared_ptr<SetHeadImageViewController> windowEditor() const;

 private:
  explicit VkpUiKit(std::string appId) : appId_(std::move(appId)) {}
  std::shared_ptr<SetHeadImageViewController> makeEditor(std::weak_ptr<SetHeadImageDelegate> delegate,
                                                         const std::optional<std::string>& fileName,
                                                         const std::optional<std::string>& userNick);
  void startDelivery(double seconds, platform::Image picture, std::optional<std::string> nick);
  void deliver(uint64_t generation);
  void moveWindowsOutOfScreen();

  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<platform::Window> keywindow_;
  // The pending delivery (a generation: a newer one or a close cancels it) and its data.
  uint64_t timer_ = 0;
  std::optional<platform::Image> pendingImage_;
  std::optional<std::string> pendingNick_;
  std::vector<std::shared_ptr<platform::Window>> windowsArray_;
  std::shared_ptr<SetHeadImageViewController> headImageViewController_;
  std::shared_ptr<VkpWebViewKit> webViewKit_;
  std::string appId_;
};

}  // namespace openplatform
