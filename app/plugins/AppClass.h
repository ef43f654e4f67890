#pragma once
// The shell plugin: the page's reload and exit actions. Neither action answers the page.

#include <optional>
#include <string>

#include "platform/web/WebPlugin.h"

class AppClass : public platform::WebPlugin {
 public:
  AppClass();

  // Page actions.
  void loadUrl(const platform::InvokedCommand& command);
  void exitApp(const platform::InvokedCommand& command);

  bool connectedToNetwork();
  // Starts the 0.5-second exit animation; the process ends when it stops.
  void exitApplication();
  // The animation's did-stop callback: for "exitApplication", terminates the app (exit status 0).
  void animationFinished(const std::optional<std::string>& animationID, bool finished, void* context);
};
