/*
 * Runs plugin actions by name and keeps the process-wide table of plugin factories, which every
 * registry call reads or changes under one mutex.
 */
#include "platform/web/WebPlugin.h"

#include <mutex>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, PluginRegistry::Factory> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string_view PluginResult::statusName() const {
  switch (status) {
    case PluginResultStatus::Ok: return "OK";
    case PluginResultStatus::Error: return "ERROR";
    case PluginResultStatus::NoResult: break;
  }
  return "NO_RESULT";
}

bool WebPlugin::execute(const InvokedCommand& command) {
  auto it = actions_.find(command.methodName);
  // An unknown action is reported to the caller by false, and nothing runs.
  if (it == actions_.end()) return false;
  it->second(command);
  return true;
}

void PluginRegistry::registerClass(const std::string& className, Factory factory) {
  std::lock_guard lock(registry().mutex);
  // Registering a name again replaces its factory; plugins already made are unaffected.
  registry().factories[className] = std::move(factory);
}

std::shared_ptr<WebPlugin> PluginRegistry::make(const std::string& className) {
  Factory f;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().factories.find(className);
    if (it == registry().factories.end()) return nullptr;
    // Copied so that it can run after the lock is released: a factory that itself uses the
    // registry would otherwise deadlock on this mutex.
    f = it->second;
  }
  // Calling an empty std::function throws, so an empty factory gives nullptr, like an unknown
  // class.
  return f ? f() : nullptr;
}

bool PluginRegistry::has(const std::string& className) {
  std::lock_guard lock(registry().mutex);
  return registry().factories.count(className) != 0;
}

void PluginRegistry::unregisterClass(const std::string& className) {
  std::lock_guard lock(registry().mutex);
  registry().factories.erase(className);
}

}  // namespace platform
