#pragma once
// Plugins of the web container: native objects the page calls by service and action. A plugin
// class registers a factory under its class name; the configuration maps service names to class
// names, and the container makes one object per class on its first call (or at start-up).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/json/Json.h"
#include "platform/net/Url.h"

namespace platform {

class WebView;
class WebContainerViewController;
class WebCommandDelegate;

// One page call: the callback id the result goes to, the service and action named, and the JSON
// arguments (always an array).
struct InvokedCommand {
  std::string callbackId;
  std::string className;   // the service as the page named it
  std::string methodName;  // the action
  Json arguments = Json(Json::Array{});
  // The page that made the call (WebView::pageNumber as the call came); its answers go to that page
  // only. 0: no page made it (native code or a test naming the callback id).
  uint64_t page = 0;

  const Json* argument(std::size_t index) const { return arguments.at(index); }
};

enum class PluginResultStatus { NoResult, Ok, Error };

struct PluginResult {
  PluginResultStatus status = PluginResultStatus::NoResult;
  std::optional<Json> message;
  bool keepCallback = false;

  static PluginResult ok(std::optional<Json> message = std::nullopt) {
    return {PluginResultStatus::Ok, std::move(message)};
  }
  static PluginResult error(std::optional<Json> message = std::nullopt) {
    return {PluginResultStatus::Error, std::move(message)};
  }
  static PluginResult noResult() { return {}; }
  // "OK", "ERROR", "NO_RESULT": how the bridge names the status.
  std::string_view statusName() const;
};

class WebPlugin : public std::enable_shared_from_this<WebPlugin> {
 public:
  virtual ~WebPlugin() = default;

  // Runs once, right after the container made the plugin and set its links.
  virtual void pluginInitialize() {}
  // The app was opened with `url`.
  virtual void handleOpenURL(const Url& url) {}
  // Ordinary termination of the app.
  virtual void onAppTerminate() {}
  // True while an action the page called waits on work whose answer has still to reach the page
  // (a request to a server, say). A console that plays the page waits for it. Main thread.
  virtual bool awaitingAnswers() const { return false; }

  // Runs the named action; false when the plugin has none by that name.
  bool execute(const InvokedCommand& command);
  bool hasAction(const std::string& action) const { return actions_.count(action) != 0; }

  // Links the container sets when it makes the plugin.
  std::weak_ptr<WebView> webView;
  std::weak_ptr<WebContainerViewController> viewController;
  std::weak_ptr<WebCommandDelegate> commandDelegate;

 protected:
  using Action = std::function<void(const InvokedCommand&)>;
  void registerAction(std::string name, Action action) { actions_[std::move(name)] = std::move(action); }

 private:
  std::map<std::string, Action> actions_;
};

// Plugin classes by name, process-wide.
class PluginRegistry {
 public:
  using Factory = std::function<std::shared_ptr<WebPlugin>()>;
  static void registerClass(const std::string& className, Factory factory);
  static std::shared_ptr<WebPlugin> make(const std::string& className);  // nullptr when unknown
  static bool has(const std::string& className);
  static void unregisterClass(const std::string& className);
};

}  // namespace platform
