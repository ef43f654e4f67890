#pragma once
// The safe item store: a few secret values of the login library (the file key, the ksid) kept
// under keys in a property-list file of their own, "Library/SorvelConf/<identifier>", owner-only.
// It can also read, as a fallback, the keychain's generic-password item of the same identifier
// that earlier versions of the library left; the library never writes that item, it only reads it
// and deletes it on reset.
//
// No locks: the one store is opened under the platform information's creation lock and then used
// from the login library's run queue.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "login/core/SorvKeyServices.h"
#include "platform/keychain/Keychain.h"

namespace sorvel {

// Attribute name to value; the item's secret under platform::kSecValueData.
using SorvItemDictionary = platform::KeychainItem;

// One generic-password item of the keychain, found by its generic attribute (the identifier) and
// access group. Its attributes are read once, when it is made.
class SingleItemWrapper {
 public:
  // initWithIdentifier:accessGroup:. Finds the item; without one, the attributes are the
  // defaults (empty account, label, description and data, plus generic and access group). When
  // the keychain cannot be read no attributes are held, so every lookup gives none.
  SingleItemWrapper(std::string_view identifier, std::optional<std::string_view> accessGroup);

  // The held attribute or data; none when not held.
  std::optional<std::vector<uint8_t>> objectForKey(std::string_view key) const;
  // 0 for none or a value equal to the held one; otherwise holds it, writes the item, 1.
  [[nodiscard]] uint8_t setObject(SorvBytesArg value, std::string_view key);
  // Deletes the item the held attributes describe, then holds empty account, label, description
  // and data (keeping the generic attribute and access group).
  void resetKeychainItem();
  // Updates the item the query finds with the held attributes, or adds one made from them.
  void writeToKeychain();

  // A copy with the class set to generic password, ready for the keychain.
  static SorvItemDictionary dictionaryToSecItemFormat(const SorvItemDictionary& attributes);
  // The held form of what the keychain found: its attributes, its data and the class.
  static SorvItemDictionary secItemFormatToDictionary(const SorvItemDictionary& found);

  SorvItemDictionary keychainItemData;
  // Class, generic attribute and, when given, access group. (The keychain stand-in always finds
  // one item with its attributes and data, so there is no match limit or return request.)
  SorvItemDictionary genericPasswordQuery;

 private:
  void setDefaults();
};

class SafeSingleItemWrapper {
 public:
  // initSafeWithIdentifier:accessGroup:. Reads the store's file (a missing or unreadable file
  // gives an empty store) and opens the keychain item of the same identifier.
  SafeSingleItemWrapper(std::string_view identifier, std::optional<std::string_view> accessGroup);

  // "Library/SorvelConf/<name>" under the home, making the folder (owner-only) when missing. A
  // file of that name left in the Documents folder by an earlier version is moved here first;
  // when it cannot be copied, its Documents path is the result, so it is used where it is.
  static std::filesystem::path dataSafeFilePathWithName(std::string_view name);

  // 1 when stored, or when an equal value is held already (nothing written); 0 for none, or when
  // the file cannot be written (the value stays in memory).
  [[nodiscard]] uint8_t setFileStoreObject(SorvBytesArg value, std::string_view key);
  std::optional<std::vector<uint8_t>> fileStoreForKey(std::string_view key) const;
  // The keychain item's attribute or data: empty for an item that is not there, none when the
  // keychain could not be read.
  std::optional<std::vector<uint8_t>> keyChainStoreForKey(std::string_view key) const;
  // Deletes the file and the keychain item and forgets the values held in memory.
  void resetSafeKeychainItem();

  const SingleItemWrapper& wapper() const { return wapper_; }
  const SorvItemDictionary& wapperDict() const { return wapperDict_; }
  const std::filesystem::path& filePath() const { return filePath_; }

 private:
  // In the order of opening: the file's path, its content, then the keychain item.
  std::filesystem::path filePath_;
  SorvItemDictionary wapperDict_;
  SingleItemWrapper wapper_;
};

}  // namespace sorvel
