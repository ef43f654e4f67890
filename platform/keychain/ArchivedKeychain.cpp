/*
 * Stores one archived object per key as a keychain item and reads it back. The query built from
 * the key serves both to find the item and as the base of the one added, so save and load must
 * agree on its attributes.
 */
#include "platform/keychain/ArchivedKeychain.h"

#include "platform/keychain/Keychain.h"

namespace platform {

KeychainItem ArchivedKeychain::query(std::string_view key) {
  KeychainItem q;
  q[std::string(kSecClass)] = keychainBytes(kSecClassGenericPassword);
  q[std::string(kSecAttrService)] = keychainBytes(key);
  q[std::string(kSecAttrAccount)] = keychainBytes(key);
  q[std::string(kSecAttrAccessible)] = keychainBytes(kSecAttrAccessibleAfterFirstUnlock);
  return q;
}

void ArchivedKeychain::save(std::string_view key, const ArchivedObject& object) {
  auto q = query(key);
  // Removed first because Keychain::add refuses a second item with the same service and account.
  Keychain::remove(q);
  auto archive = KeyedArchiver::archivedDataWithRootObject(object);
  if (!archive) return;
  q[std::string(kSecValueData)] = *archive.value;
  Keychain::add(q);
}

std::optional<ArchivedObject> ArchivedKeychain::load(std::string_view key, std::string* failure) {
  KeychainItem found;
  if (Keychain::load(query(key), &found) != KeychainStatus::Success) return std::nullopt;
  auto it = found.find(std::string(kSecValueData));
  if (it == found.end()) return std::nullopt;
  // No archivable classes: only the plain values can come back.
  auto object = KeyedUnarchiver::unarchivedObject(it->second, ArchiveClassList{});
  // failure is written only here; a missing item or missing data leaves it untouched.
  if (!object) {
    if (failure) *failure = object.error;
    return std::nullopt;
  }
  return *object.value;
}

void ArchivedKeychain::remove(std::string_view key) { Keychain::remove(query(key)); }

}  // namespace platform
