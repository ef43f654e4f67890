/*
 * Maps each name to one recursive mutex, made on first request, with a separate mutex guarding the
 * map itself.
 */
#include "platform/sync/NamedLock.h"

#include <map>
#include <string>

namespace platform {

std::shared_ptr<std::recursive_mutex> namedRecursiveLock(std::string_view name) {
  static std::mutex registryMutex;
  // Never destroyed, so lookups during static destruction still work.
  static auto* registry = new std::map<std::string, std::shared_ptr<std::recursive_mutex>, std::less<>>();
  std::lock_guard guard(registryMutex);
  auto it = registry->find(name);
  if (it == registry->end()) {
    it = registry->emplace(std::string(name), std::make_shared<std::recursive_mutex>()).first;
  }
  return it->second;
}

}  // namespace platform
