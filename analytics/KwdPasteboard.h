#pragma once
// Texts kept on the persistent named pasteboard of the maker's apps (named by the company domain:
// the bundle identifier without its last component), so they outlive the app and reach the
// maker's other apps.

#include <optional>
#include <string>
#include <string_view>

class KwdPasteboard {
 public:
  // Stores `value` under `key` (used as the pasteboard type) and marks the pasteboard persistent.
  // Nothing is stored without a company domain (a one-component bundle identifier).
  static void set(std::string_view key, std::string_view value);
  // The text under `key`, or nullopt when none is stored (or there is no company domain).
  static std::optional<std::string> get(std::string_view key);
  // "com.vornex.tolvadex" -> "com.vornex"; "" for an identifier of one component.
  static std::string getCompanyDomain();
};
