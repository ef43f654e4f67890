#pragma once
// The share plugin: the page's `showShare:` opens the sharing package's sheet with four targets
// (messenger, social space, chat timeline, chat conversation), each sharing the page's news item
// straight to its target. A failed share raises an alert asking to check the app is installed.
// The page gets no answer: its call is closed with no result once the sheet is gone.

#include <memory>
#include <vector>

#include "platform/share/ShareSheet.h"
#include "platform/ui/AlertView.h"
#include "platform/web/WebPlugin.h"

class AGAppDelegate;

class SocialShare : public platform::WebPlugin {
 public:
  SocialShare();

  void pluginInitialize() override;
  // Arguments: 0 title, 1 message, 2 URL, 3 image URL; a missing or non-text one reads as no value.
  void showShare(const platform::InvokedCommand& command);
  void initShareList(const std::shared_ptr<platform::ShareContent>& content);
  // The failure alert for 24, 6, 22, 23 (the chat ones only when the chat app is not installed).
  void showAlertMsg(int shareType);

  const std::vector<platform::ShareSheetItem>& shareList() const { return shareList_; }
  const std::shared_ptr<platform::ShareContainer>& container() const { return container_; }
  void setContainer(std::shared_ptr<platform::ShareContainer> c) { container_ = std::move(c); }

  // The content record for a page's arguments.
  static std::shared_ptr<platform::ShareContent> makeContent(std::optional<std::string> title,
                                                             std::optional<std::string> message,
                                                             std::optional<std::string> url,
                                                             std::optional<std::string> imageUrl);

 private:
  std::shared_ptr<AGAppDelegate> takeAppDelegate();
  // Held weakly: the delegate owns the web container that owns this plugin.
  std::weak_ptr<AGAppDelegate> appDelegate_;
  std::vector<platform::ShareSheetItem> shareList_;
  std::shared_ptr<platform::ShareContainer> container_;
  std::shared_ptr<platform::AlertViewDelegate> alertDelegate_ = std::make_shared<platform::AlertViewDelegate>();
};
