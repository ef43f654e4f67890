#pragma once
// The push client's keychain items: archived plain values, one generic-password item per key.

#include <optional>
#include <string_view>

#include "platform/keychain/KeychainFile.h"
#include "platform/plist/KeyedArchive.h"

namespace yrk {

class YrkKeyChain {
 public:
  static platform::KeychainItem getKeychainQuery(std::string_view key);
  static void save(std::string_view key, const platform::ArchivedObject& object);
  // nullopt when there is no item or it holds no archive of ours ("Unarchive of <key> failed: ...").
  static std::optional<platform::ArchivedObject> load(std::string_view key);
  static void deleteItem(std::string_view key);
};

}  // namespace yrk
