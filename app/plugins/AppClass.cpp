/*
 * Two page actions end here: one reloads the web page to suit the network state, the other ends
 * the process after an animation. The exit takes two steps: exitApplication() commits an animation
 * block, and its did-stop callback leads to animationFinished(), which terminates the app.
 */
#include "app/plugins/AppClass.h"

#include "app/AGAppDelegate.h"
#include "platform/app/Application.h"
#include "platform/ui/ViewAnimation.h"
#include "platform/web/WebContainerViewController.h"

AppClass::AppClass() {
  registerAction("loadUrl", [this](const platform::InvokedCommand& c) { loadUrl(c); });
  registerAction("exitApp", [this](const platform::InvokedCommand& c) { exitApp(c); });
}

bool AppClass::connectedToNetwork() { return platform::isConnectedToNetwork(); }

void AppClass::loadUrl(const platform::InvokedCommand&) {
  // The cast gives null when the app's delegate is of another type, and then neither page is
  // loaded.
  auto delegate = std::dynamic_pointer_cast<AGAppDelegate>(platform::Application::shared().delegate());
  const bool online = connectedToNetwork();
  if (!delegate) return;
  if (online) delegate->reloadIndexPage();
  else delegate->reloadErrorPage();
}

void AppClass::exitApp(const platform::InvokedCommand&) { exitApplication(); }

void AppClass::exitApplication() {
  platform::ViewAnimation::beginAnimations("exitApplication", nullptr);
  platform::ViewAnimation::setAnimationDuration(0.5);
  // Held weakly so that the pending animation does not keep the plugin alive; the callback
  // terminates nothing once the plugin is gone.
  std::weak_ptr<platform::WebPlugin> weak = weak_from_this();
  platform::ViewAnimation::setAnimationDelegate(weak);
  platform::ViewAnimation::setAnimationDidStopSelector(
      [weak](const std::optional<std::string>& id, bool finished, void* context) {
        if (auto self = std::static_pointer_cast<AppClass>(weak.lock())) self->animationFinished(id, finished, context);
      });
  platform::ViewAnimation::commitAnimations();
}

// The finished flag is not read, so an animation cut short ends the app too.
void AppClass::animationFinished(const std::optional<std::string>& animationID, bool, void*) {
  // The app's one ending (exit status 0): what a sign-in stored lands before the process goes.
  if (animationID && *animationID == "exitApplication") platform::Application::shared().terminate(0);
}
