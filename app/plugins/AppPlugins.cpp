#include "app/plugins/AppPlugins.h"

#include "app/plugins/AppClass.h"
#include "platform/web/WebPlugin.h"

void registerAppPlugins() {
  platform::PluginRegistry::registerClass("AppClass", [] { return std::make_shared<AppClass>(); });
}
