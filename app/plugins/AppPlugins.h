#pragma once
// Registers the app's plugin classes with the web container, by the class names the configuration
// uses. Each plugin of the app adds its line here.

void registerAppPlugins();
