#pragma once
// Archived values kept as generic-password keychain items (service = account = the key, accessible
// after the first unlock): the analytics and push clients each keep their items this way. Only plain
// values (texts, numbers, data, lists and dictionaries of them) are archived and unarchived: stored
// bytes never choose a class to make.

#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/KeychainFile.h"
#include "platform/plist/KeyedArchive.h"

namespace platform {

class ArchivedKeychain {
 public:
  static KeychainItem query(std::string_view key);
  // Replaces any item of the key with the archive of `object`.
  static void save(std::string_view key, const ArchivedObject& object);
  // The unarchived object; nullopt when there is no item, or when its data is no archive of ours
  // (then `failure`, when given, receives the reason).
  static std::optional<ArchivedObject> load(std::string_view key, std::string* failure = nullptr);
  static void remove(std::string_view key);
};

}  // namespace platform
