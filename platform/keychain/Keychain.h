#pragma once
// The keychain: generic-password items of the whole machine, found by their attributes. Items
// live in one owner-only file in the shared folder (AppFolders::shared()/"Keychain"), so every
// app of the machine reaches them and they outlive an app's wiped home, as on the phone.
//
// An item is a dictionary of attribute name to bytes, with its secret under kSecValueData. Only
// the names below are known; any other name, or a class other than generic password, is a
// parameter error. Writes run under a lock across processes and replace the file atomically.
// There are no access-group entitlements: the access group is an attribute like the others.

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/keychain/KeychainFile.h"

namespace platform {

// Attribute names, also the keys callers use for their own dictionaries of an item.
inline constexpr std::string_view kSecClass = "class";
inline constexpr std::string_view kSecClassGenericPassword = "genericPassword";  // the one class
inline constexpr std::string_view kSecAttrService = "service";
inline constexpr std::string_view kSecAttrAccount = "account";
inline constexpr std::string_view kSecAttrGeneric = "generic";
inline constexpr std::string_view kSecAttrAccessGroup = "accessGroup";
inline constexpr std::string_view kSecAttrLabel = "label";
inline constexpr std::string_view kSecAttrDescription = "description";
inline constexpr std::string_view kSecAttrAccessible = "accessible";
inline constexpr std::string_view kSecAttrAccessibleAfterFirstUnlock = "afterFirstUnlock";
inline constexpr std::string_view kSecValueData = "valueData";

enum class KeychainStatus {
  Success,
  ItemNotFound,
  DuplicateItem,  // an item with the same service, account and access group exists
  Param,          // unknown attribute, other class, value too large, empty change
  Failure,        // the item file cannot be read or written
};

const char* keychainStatusName(KeychainStatus status);

// UTF-8 text as an attribute value.
std::vector<uint8_t> keychainBytes(std::string_view text);

class Keychain {
 public:
  // Adds an item. kSecAttrService and kSecAttrAccount default to empty values.
  static KeychainStatus add(const KeychainItem& attributes);

  // Finds the first item (in order of adding) whose attributes equal every attribute of the
  // query, kSecValueData included when given; an empty query matches any item. On success
  // `found` (when given) receives its attributes, its data under kSecValueData, and the class.
  static KeychainStatus load(const KeychainItem& query, KeychainItem* found);

  // Sets `changes` on every matching item. DuplicateItem, and nothing changed, when that would
  // give two items the same service, account and access group.
  static KeychainStatus update(const KeychainItem& query, const KeychainItem& changes);

  // Deletes every matching item.
  static KeychainStatus remove(const KeychainItem& query);

  static std::filesystem::path folder();  // AppFolders::shared()/"Keychain"

  // While set, load() fails with Failure, as a locked or damaged keychain would.
  static void setReadFailureForTesting(bool fail);
};

}  // namespace platform
