/*
 * Blackens the web view's background before passing the finished load on to the container, whose
 * own handling still has to run.
 */
#include "app/MainViewController.h"

bool MainViewController::shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) {
  return orientation == platform::InterfaceOrientation::Portrait;
}

void MainViewController::webViewDidFinishLoad(platform::WebView& webView) {
  webView.setBackgroundColor(platform::Color::black());
  WebContainerViewController::webViewDidFinishLoad(webView);
}
