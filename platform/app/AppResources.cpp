/*
 * Finds the app's resource files and looks up its localised texts. The folder override and the
 * string tables share one process-wide State behind a mutex. The folder is worked out anew on each
 * lookup, so a changed override takes effect at once.
 */
#include "platform/app/AppResources.h"

#include <unistd.h>

#include <mutex>

#include "platform/settings/Settings.h"

namespace platform {
namespace {

struct State {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
  std::map<std::string, std::map<std::string, std::string>> tables;
};

State& state() {
  // Built on first use, so it is ready even for callers that run during static initialisation.
  static State s;
  return s;
}

std::filesystem::path executableFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the current directory stands in.
  return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

}  // namespace

std::filesystem::path AppResources::resourcePath() {
  {
    // The inner block frees the lock before the setting and the file system are consulted.
    std::lock_guard lock(state().mutex);
    if (state().path) return *state().path;
  }
  if (auto folder = setting("KUILE_RESOURCES")) return *folder;
  return executableFolder();
}

void AppResources::setResourcePath(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(state().mutex);
  state().path = std::move(path);
}

std::optional<std::filesystem::path> AppResources::pathForResource(const std::string& name,
                                                                   const std::string& directory) {
  const std::filesystem::path rel = std::filesystem::path(directory) / name;
  for (const auto& part : rel) {
    // Compares whole components: "web/../x" is refused, "a..b" is not.
    if (part == "..") return std::nullopt;
  }
  // An absolute path would replace the resource folder when joined to it.
  if (rel.is_absolute()) return std::nullopt;
  const auto full = resourcePath() / rel;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
  return full;
}

std::string AppResources::localizedString(const std::string& key, const std::optional<std::string>& value,
                                          const std::string& table) {
  std::lock_guard lock(state().mutex);
  if (auto t = state().tables.find(table); t != state().tables.end()) {
    if (auto it = t->second.find(key); it != t->second.end()) return it->second;
  }
  // An empty `value` counts as not given, so the key is returned.
  return value && !value->empty() ? *value : key;
}

void AppResources::setStringTable(const std::string& table, std::map<std::string, std::string> strings) {
  std::lock_guard lock(state().mutex);
  // Replaces the whole table; earlier keys are not merged.
  state().tables[table] = std::move(strings);
}

void AppResources::resetForTesting() {
  std::lock_guard lock(state().mutex);
  state().path.reset();
  state().tables.clear();
}

}  // namespace platform
