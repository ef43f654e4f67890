#pragma once
// Archived values kept as generic-password keychain items (service = account = the key,
// accessible after the first unlock). Only plain values (texts, numbers, data, lists and
// dictionaries of them) are archived and unarchived: stored bytes never choose a class to make.

#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/KeychainFile.h"
#include "platform/plist/KeyedArchive.h"

class KwdKeyChain {
 public:
  static platform::KeychainItem getKeychainQuery(std::string_view key);
  // Replaces any item of the key with the archive of `object`.
  static void save(std::string_view key, const platform::ArchivedObject& object);
  // The unarchived object, or nullopt when there is no item or its data is no archive of ours
  // (logged as "Unarchive of <key> failed: <reason>").
  static std::optional<platform::ArchivedObject> load(std::string_view key);
  // Removes the item of the key ("delete:" of the system; delete is a word of C++).
  static void deleteItem(std::string_view key);
};
