/*
 * Holds one process-wide settings record, filled from the environment on first use and replaced as
 * a whole by set. Readers get copies made under the lock, so a later set does not change settings
 * already handed out.
 */
#include "openplatform/net/OpenPlatformSettings.h"

#include <mutex>

#include "platform/settings/Settings.h"

namespace openplatform {
namespace {

std::mutex gMutex;

// Callers must hold gMutex for as long as they use the returned reference.
OpenPlatformSettings& stored() {
  static OpenPlatformSettings settings = OpenPlatformSettings::fromEnvironment();
  return settings;
}

// Only a web address of a host; anything else keeps the default (the program's start has said so).
void overlay(std::string& host, platform::SettingName name) {
  auto h = platform::setting(name);
  if (!h) return;
  while (!h->empty() && h->back() == '/') h->pop_back();
  host = std::move(*h);
}

}  // namespace

OpenPlatformSettings OpenPlatformSettings::fromEnvironment() {
  OpenPlatformSettings s;
  overlay(s.mobileApiHost, "KUILE_OPENPLATFORM_API_HOST");
  overlay(s.connectCgiHost, "KUILE_OPENPLATFORM_CGI_HOST");
  overlay(s.reportHost, "KUILE_OPENPLATFORM_REPORT_HOST");
  return s;
}

OpenPlatformSettings OpenPlatformSettings::current() {
  std::lock_guard lock(gMutex);
  return stored();
}

void OpenPlatformSettings::set(OpenPlatformSettings settings) {
  std::lock_guard lock(gMutex);
  stored() = std::move(settings);
}

// The new record is built before set takes the lock.
void OpenPlatformSettings::resetForTesting() { set(fromEnvironment()); }

}  // namespace openplatform
