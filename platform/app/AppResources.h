#pragma once
// The app bundle's resources: the folder the app's files ship in (web pages, bar pictures) and the
// string tables behind localised texts.
//
// Resource folder: set by the program (or a test); else $KUILE_RESOURCES; else the folder of the
// running executable.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace platform {

class AppResources {
 public:
  static std::filesystem::path resourcePath();
  static void setResourcePath(std::optional<std::filesystem::path> path);

  // A file under the resource folder ("directory/name"), when it exists as a regular file. Names
  // that climb out of the folder ("..") are refused.
  static std::optional<std::filesystem::path> pathForResource(const std::string& name,
                                                              const std::string& directory = "");

  // The text for `key` in `table` ("Localizable" by default); `value` when given and the key is
  // missing, else the key itself.
  static std::string localizedString(const std::string& key, const std::optional<std::string>& value = std::nullopt,
                                     const std::string& table = "Localizable");
  static void setStringTable(const std::string& table, std::map<std::string, std::string> strings);
  static void resetForTesting();
};

}  // namespace platform
