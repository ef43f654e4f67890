// The web container's configuration file (www/config.xml and the one a user names with --config):
// well-formed or not, it gives a configuration or an error text, and the walker's choices hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "fuzz/FuzzSupport.h"
#include "platform/web/WebContainerConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = platform::WebContainerConfig::parse(fuzz::textOf(data, size));
  if (auto* error = std::get_if<std::string>(&parsed)) {
    if (error->empty()) std::abort();
    return 0;
  }
  const auto& config = std::get<platform::WebContainerConfig>(parsed);
  for (const auto& plugin : config.plugins) {
    if (plugin.service.empty() || plugin.className.empty()) std::abort();
    // The last entry for a service is the one a call finds.
    const auto* found = config.pluginForService(plugin.service);
    if (!found || found->service != plugin.service) std::abort();
  }
  for (const auto& [name, value] : config.preferences) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();  // names are kept in lower case
    }
  }
  (void)config.pluginForService("");
  return 0;
}
