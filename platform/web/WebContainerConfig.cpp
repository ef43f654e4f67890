/*
 * Turns the container's XML into a configuration and describes what is wrong with it. load checks
 * the file and reads it, then hands the bytes to parse, which walks the whole tree and collects
 * the elements it knows. Failures to read or parse come back as text in place of a configuration.
 * Faulty plugin entries do not fail the parse: they are set aside with their position, and
 * pluginProblems later weaves them back into document order.
 */
#include "platform/web/WebContainerConfig.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstring>

#include "platform/fs/AppFolders.h"
#include "platform/text/Ascii.h"
#include "platform/web/WebPlugin.h"

namespace platform {
namespace {

// The comparison is exact, so "True" or a missing attribute counts as false.
bool truthy(std::string_view v) { return v == "true" || v == "1" || v == "yes"; }

}  // namespace

// The pointer leads into the plugins vector and holds only while that vector is unchanged.
const WebPluginEntry* WebContainerConfig::pluginForService(std::string_view service) const {
  // A later entry for the same service replaces an earlier one.
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
    if (it->service == service) return &*it;
  }
  return nullptr;
}

std::vector<std::string> WebContainerConfig::pluginProblems() const {
  std::vector<std::string> out;
  std::size_t next = 0;  // the next incomplete entry to tell of
  // Runs one step past the last usable entry, so incomplete entries at the end are told too. With
  // two usable entries, an incomplete one after them has before == 2 and is reported when i is 2,
  // just ahead of the break.
  for (std::size_t i = 0; i <= plugins.size(); ++i) {
    for (; next < incompletePlugins.size() && incompletePlugins[next].before == i; ++next) {
      const IncompletePluginEntry& entry = incompletePlugins[next];
      if (entry.service.empty() && entry.className.empty()) {
        out.push_back("a plugin entry without a name or class is left out");
      } else if (entry.service.empty()) {
        out.push_back("a plugin entry without a name (class '" + entry.className + "') is left out");
      } else {
        out.push_back("plugin '" + entry.service + "' names no class and is left out");
      }
    }
    if (i == plugins.size()) break;
    const WebPluginEntry& entry = plugins[i];
    if (!PluginRegistry::has(entry.className)) {
      out.push_back("plugin '" + entry.service + "' names the class '" + entry.className + "', which no plugin has");
    }
    // Stops at the next entry of the same name, so three entries for one service give two lines,
    // first with second and second with third, rather than three.
    for (std::size_t j = i + 1; j < plugins.size(); ++j) {
      if (plugins[j].service == entry.service) {
        out.push_back("plugin '" + entry.service + "' is configured twice (class '" + entry.className + "', then '" +
                      plugins[j].className + "'); the later one is used");
        break;
      }
    }
  }
  return out;
}

std::variant<WebContainerConfig, std::string> WebContainerConfig::parse(std::string_view xml) {
  if (xml.size() > kMaxBytes) {
    return "configuration is " + std::to_string(xml.size()) + " bytes, over the limit of " + std::to_string(kMaxBytes);
  }
  pugi::xml_document doc;
  // The encoding is fixed to UTF-8, so pugixml does not guess it from the first bytes.
  const auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    return std::string("configuration is not well-formed XML at offset ") + std::to_string(result.offset) + ": " +
           result.description();
  }
  WebContainerConfig config;
  struct Walker : pugi::xml_tree_walker {
    WebContainerConfig* c;
    bool for_each(pugi::xml_node& node) override {
      // Returning true continues the walk; false would end the whole traversal, not just skip this
      // node.
      if (node.type() != pugi::node_element) return true;
      const std::string_view name = node.name();
      if (name == "content") {
        if (auto src = node.attribute("src")) c->startPage = src.value();
      } else if (name == "errorPage") {
        auto src = node.attribute("src");
        c->errorPage = src ? src.value() : "";
      } else if (name == "plugin") {
        const auto service = node.attribute("name");
        const auto cls = node.attribute("class");
        // pugixml gives an empty string, not null, for a missing attribute, so reading the first
        // character is valid and absent and empty are treated alike.
        if (*service.value() && *cls.value()) {
          c->plugins.push_back({service.value(), cls.value(), truthy(node.attribute("onload").value())});
        } else {
          // The number of usable entries so far marks the place of this one among them.
          c->incompletePlugins.push_back({c->plugins.size(), service.value(), cls.value()});
        }
      } else if (name == "preference") {
        // Names differing only in case share one key, and the later element overwrites the
        // earlier.
        if (auto n = node.attribute("name"); n && *n.value())
          c->preferences[lowercased(n.value())] = node.attribute("value").value();
      } else if (name == "access") {
        if (auto o = node.attribute("origin")) c->accessList.push_back(o.value());
      }
      return true;
    }
  } walker;
  walker.c = &config;
  doc.traverse(walker);
  return config;
}

std::variant<WebContainerConfig, std::string> WebContainerConfig::load(const std::filesystem::path& file) {
  // Every error names the file and what is wrong with it, the system's reason included.
  const std::string named = "configuration file '" + file.string() + "'";
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec) return named + " could not be read: " + ec.message();
  if (!std::filesystem::is_regular_file(status)) return named + " could not be read: it is not a file";
  // If the size cannot be had, this check is passed over; the read below is given the same limit.
  if (const auto size = std::filesystem::file_size(file, ec); !ec && size > kMaxBytes) {
    return named + " is " + std::to_string(size) + " bytes, over the limit of " + std::to_string(kMaxBytes);
  }
  // Cleared so that a value left by some earlier call is not reported as the reason this read
  // failed.
  errno = 0;
  auto bytes = readFile(file, kMaxBytes);
  if (!bytes) return named + " could not be read" + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // The leading word is swapped for one naming the file, and the space after it stays:
  // "configuration is not well-formed" becomes "configuration file 'a.xml' is not well-formed".
  // Messages from parse must keep that first word for this to work.
  if (auto* error = std::get_if<std::string>(&parsed); error && error->starts_with("configuration ")) {
    *error = named + error->substr(std::string_view("configuration").size());
  }
  return parsed;
}

}  // namespace platform
