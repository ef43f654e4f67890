#include "openplatform/net/OpenPlatformSettings.h"

#include <cstdlib>
#include <mutex>

namespace openplatform {
namespace {

std::mutex gMutex;

OpenPlatformSettings& stored() {
  static OpenPlatformSettings settings = OpenPlatformSettings::fromEnvironment();
  return settings;
}

void overlay(std::string& host, const char* variable) {
  const char* v = std::getenv(variable);
  if (!v || !*v) return;
  std::string h(v);
  while (!h.empty() && h.back() == '/') h.pop_back();
  // Only web addresses; anything else keeps the default.
  if (h.rfind("http://", 0) == 0 || h.rfind("https://", 0) == 0) host = std::move(h);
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

void OpenPlatformSettings::resetForTesting() { set(fromEnvironment()); }

}  // namespace openplatform
