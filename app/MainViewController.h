#pragma once
// The app's main web-view controller: the container's controller, with a black web view after
// every finished load and upright portrait as the only rotation it allows.

#include "platform/web/WebContainerViewController.h"

class MainViewController : public platform::WebContainerViewController {
 public:
  MainViewController() = default;

  bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) override;
  void webViewDidFinishLoad(platform::WebView& webView) override;
};
