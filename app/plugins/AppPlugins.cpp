/*
 * Ties class names to factories: registering constructs no plugin, and make_shared gives the
 * shared ownership that the plugins' shared_from_this() and weak_from_this() calls rely on.
 */
#include "app/plugins/AppPlugins.h"

#include "app/plugins/AppClass.h"
#include "app/plugins/AuthManager.h"
#include "app/plugins/SocialShare.h"
#include "platform/web/WebPlugin.h"

void registerAppPlugins() {
  platform::PluginRegistry::registerClass("AuthManager", [] { return std::make_shared<AuthManager>(); });
  platform::PluginRegistry::registerClass("AppClass", [] { return std::make_shared<AppClass>(); });
  platform::PluginRegistry::registerClass("SocialShare", [] { return std::make_shared<SocialShare>(); });
}
