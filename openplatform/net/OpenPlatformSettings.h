#pragma once
// Where the open-platform client sends its requests, and how long a request may take. The hosts
// are settings whose defaults are documentation addresses; the environment (KUILE_OPENPLATFORM_API_HOST,
// KUILE_OPENPLATFORM_CGI_HOST, KUILE_OPENPLATFORM_REPORT_HOST) or the app installs the real ones.
// A host is scheme, name and optional port, without a trailing "/".

#include <string>

namespace openplatform {

struct OpenPlatformSettings {
  std::string mobileApiHost = "https://openmobile.vornex.example";  // web APIs, login pages
  std::string connectCgiHost = "http://connect.vornex.example";     // server policy (plain HTTP)
  std::string reportHost = "http://report.vornex.example";          // action reports (plain HTTP)
  double requestTimeoutSeconds = 60;

  // The defaults with the environment's hosts laid over them.
  static OpenPlatformSettings fromEnvironment();
  static OpenPlatformSettings current();
  static void set(OpenPlatformSettings settings);
  static void resetForTesting();  // back to fromEnvironment()
};

}  // namespace openplatform
