#pragma once
// The app bundle's information: identifier, versions, names and URL types, as the app ships them.
// The defaults below are this app's; an app (or a test's second app) installs its own with setMain.
//
// Defaults (BundleInfo::defaults()):
//   identifier     "com.vornex.tolvadex"
//   shortVersion   "1.0.0"
//   version        "1.0.0.0"
//   displayName    "掌上奎勒"
//   name           "tolvadex"
//   urlTypes       "vornex": ["vornex" + kOpenPlatformAppId]   reply scheme of the open platform
//                  "jy":     ["Jy" + 8 upper-case hex digits of kOpenPlatformAppId]   messenger answers
//                  "lumo":   [kChatAppId]                   chat app answers
//                  "vornexApiIdentifier": ["vornexapi" + kOpenPlatformAppId]   message-API URLs
//   iconFiles      ["Icon.png", "Icon@2x.png"]
//   otherKeys      none

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/PlistValue.h"

namespace platform {

struct BundleURLType {
  std::optional<std::string> name;   // "CFBundleURLName"
  std::vector<std::string> schemes;  // "CFBundleURLSchemes"
};

struct BundleInfo {
  std::optional<std::string> identifier;              // "CFBundleIdentifier"
  std::optional<std::string> shortVersion;            // "CFBundleShortVersionString"
  std::optional<std::string> version;                 // "CFBundleVersion"
  std::optional<std::string> displayName;             // "CFBundleDisplayName"
  std::optional<std::string> name;                    // "CFBundleName"
  std::vector<BundleURLType> urlTypes;                // "CFBundleURLTypes"
  std::optional<std::vector<std::string>> iconFiles;  // "CFBundleIconFiles"
  std::optional<std::string> iconFile;                // "CFBundleIconFile" (older single form)
  // The rest of the information dictionary: keys an app or library defines for itself.
  PlistValue::Dictionary otherKeys;

  // The ids this app is known by at the outside services whose answers come back by URL scheme.
  static constexpr std::string_view kOpenPlatformAppId = "1101234567";
  static constexpr std::string_view kChatAppId = "lm5c2e8a71d09f34b6";

  static BundleInfo defaults();

  // Schemes of the first URL type with this name; nullopt when no type has it.
  std::optional<std::vector<std::string>> schemesForURLType(std::string_view urlTypeName) const;
  // True when any URL type lists exactly this scheme.
  bool hasURLScheme(std::string_view scheme) const;
  // An entry of otherKeys; null when absent.
  const PlistValue* infoValue(std::string_view key) const;
};

class Bundle {
 public:
  // The running app's bundle: the defaults until setMain installs another.
  static BundleInfo main();
  static void setMain(BundleInfo info);
  static void resetForTesting();  // back to BundleInfo::defaults()
};

}  // namespace platform
