/*
 * Holds one process-wide settings value behind a mutex and hands out copies, so a reader never
 * sees a half-written set.
 */
#include "push/YrkPushSettings.h"

#include <mutex>

namespace yrk {

namespace {
std::mutex gMutex;
YrkPushSettings& slot() {
  static YrkPushSettings settings;
  return settings;
}
}  // namespace

YrkPushSettings YrkPushSettings::current() {
  std::lock_guard guard(gMutex);
  return slot();
}

void YrkPushSettings::set(YrkPushSettings settings) {
  std::lock_guard guard(gMutex);
  slot() = std::move(settings);
}

void YrkPushSettings::resetForTesting() { set(YrkPushSettings{}); }

}  // namespace yrk
