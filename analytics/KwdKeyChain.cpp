#include "analytics/KwdKeyChain.h"

#include "analytics/KwdLog.h"
#include "platform/keychain/Keychain.h"

platform::KeychainItem KwdKeyChain::getKeychainQuery(std::string_view key) {
  platform::KeychainItem q;
  q[std::string(platform::kSecClass)] = platform::keychainBytes(platform::kSecClassGenericPassword);
  q[std::string(platform::kSecAttrService)] = platform::keychainBytes(key);
  q[std::string(platform::kSecAttrAccount)] = platform::keychainBytes(key);
  q[std::string(platform::kSecAttrAccessible)] = platform::keychainBytes(platform::kSecAttrAccessibleAfterFirstUnlock);
  return q;
}

void KwdKeyChain::save(std::string_view key, const platform::ArchivedObject& object) {
  auto query = getKeychainQuery(key);
  platform::Keychain::remove(query);
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(object);
  if (!archive) return;
  query[std::string(platform::kSecValueData)] = *archive.value;
  platform::Keychain::add(query);
}

std::optional<platform::ArchivedObject> KwdKeyChain::load(std::string_view key) {
  platform::KeychainItem found;
  if (platform::Keychain::load(getKeychainQuery(key), &found) != platform::KeychainStatus::Success) return std::nullopt;
  auto it = found.find(std::string(platform::kSecValueData));
  if (it == found.end()) return std::nullopt;
  // No archivable classes: only the plain values can come back.
  auto object = platform::KeyedUnarchiver::unarchivedObject(it->second, platform::ArchiveClassList{});
  if (!object) {
    kwd::log("Unarchive of %s failed: %s", std::string(key).c_str(), object.error.c_str());
    return std::nullopt;
  }
  return *object.value;
}

void KwdKeyChain::deleteItem(std::string_view key) { platform::Keychain::remove(getKeychainQuery(key)); }
