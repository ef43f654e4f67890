#include "openplatform/net/OpenPlatformSettings.h"

#include <mutex>

namespace openplatform {
namespace {

std::mutex gMutex;

OpenPlatformSettings& stored() {
  static OpenPlatformSettings settings;
  return settings;
}

}  // namespace

OpenPlatformSettings OpenPlatformSettings::current() {
  std::lock_guard lock(gMutex);
  return stored();
}

void OpenPlatformSettings::set(OpenPlatformSettings settings) {
  std::lock_guard lock(gMutex);
  stored() = std::move(settings);
}

void OpenPlatformSettings::resetForTesting() { set(OpenPlatformSettings{}); }

}  // namespace openplatform
