#pragma once
// The web container's configuration file (XML):
//
//   <config>
//     <content src="index.html"/>                      start page: a name under the web folder
//     <errorPage src="error.html"/>                    page shown offline and after failed loads
//     <plugin name="App" class="AppClass" onload="true"/>   service name -> plugin class
//     <preference name="BackgroundColor" value="#000000"/>
//     <access origin="*"/>
//   </config>
//
// Elements are found anywhere in the document and compared case-sensitively. For content and
// errorPage the last element wins; an errorPage without "src" clears the setting.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

struct WebPluginEntry {
  std::string service;    // the name the page calls
  std::string className;  // the registered plugin class
  bool onload = false;    // made at start-up rather than on the first call
};

struct WebContainerConfig {
  std::optional<std::string> startPage;
  std::string errorPage;  // empty: none configured
  std::vector<WebPluginEntry> plugins;
  std::map<std::string, std::string> preferences;  // names in lower case
  std::vector<std::string> accessList;

  // Plugin elements left out of `plugins` for want of a service name or a class; `before` is the
  // number of usable entries that came before it, so problems are told in the document's order.
  struct IncompletePluginEntry {
    std::size_t before = 0;
    std::string service, className;
  };
  std::vector<IncompletePluginEntry> incompletePlugins;

  const WebPluginEntry* pluginForService(std::string_view service) const;
  // What a person should fix in the plugin entries: one without a name or class, a class no plugin
  // registered under, a service named twice (the later entry wins). One line each.
  std::vector<std::string> pluginProblems() const;

  static constexpr std::size_t kMaxBytes = 1024 * 1024;
  // The error text says what is wrong and where.
  static std::variant<WebContainerConfig, std::string> parse(std::string_view xml);
  static std::variant<WebContainerConfig, std::string> load(const std::filesystem::path& file);
};

}  // namespace platform
