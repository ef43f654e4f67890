#include "login/core/SafeSingleItemWrapper.h"

#include <algorithm>
#include <system_error>

#include "login/core/SorvLog.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/FileProblems.h"
#include "platform/fs/OwnFiles.h"
#include "platform/fs/StoreWrites.h"
#include "platform/plist/PropertyList.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// The store holds a key and a ksid; anything near this size is not ours.
constexpr size_t kMaxStoreFileBytes = 1024 * 1024;

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The names of an item's attributes, for the log: never their values, which hold keys.
std::string attributeNames(const SorvItemDictionary& attributes) {
  std::string names;
  for (const auto& [name, value] : attributes) {
    if (!names.empty()) names += ", ";
    names += name + SorvRedacted(value);
  }
  return names;
}

SorvItemDictionary readStoreFile(const fs::path& path) {
  SorvItemDictionary out;
  auto bytes = platform::StoreWrites::read(path, kMaxStoreFileBytes);
  if (!bytes) return out;
  auto plist = platform::readPropertyList(*bytes);
  if (!plist || !plist->dictionary()) {
    SORV_LOG(2, "store file does not read: %s", plist ? "root is no dictionary" : plist.error.c_str());
    return out;
  }
  for (const auto& [key, value] : *plist->dictionary()) {
    // We write bytes; earlier versions also stored the keychain's empty texts.
    if (const auto* data = value.data()) {
      out.emplace(key, *data);
    } else if (const auto* text = value.string()) {
      out.emplace(key, bytesOf(*text));
    }
  }
  return out;
}

// The store's content at opening: the file when there is one, else nothing.
SorvItemDictionary openStoreFile(const fs::path& path) {
  if (!platform::StoreWrites::exists(path)) return {};
  SORV_LOG(3, "Using <<<<  file  >>>> for ksid and pwd sigkey");
  return readStoreFile(path);
}

bool writeStoreFile(const fs::path& path, const SorvItemDictionary& values) {
  platform::PlistValue::Dictionary dict;
  for (const auto& [key, value] : values) dict.emplace(key, platform::PlistValue(value));
  auto bytes = platform::writePropertyList(platform::PlistValue(std::move(dict)), platform::PlistFormat::Xml);
  if (!bytes) return false;
  return platform::StoreWrites::write(path, *bytes);
}

}  // namespace

// ---- SingleItemWrapper ----

SingleItemWrapper::SingleItemWrapper(std::string_view identifier, std::optional<std::string_view> accessGroup) {
  genericPasswordQuery.emplace(std::string(platform::kSecClass), bytesOf(platform::kSecClassGenericPassword));
  genericPasswordQuery.emplace(std::string(platform::kSecAttrGeneric), bytesOf(identifier));
  if (accessGroup) genericPasswordQuery.emplace(std::string(platform::kSecAttrAccessGroup), bytesOf(*accessGroup));

  SorvItemDictionary found;
  const auto status = platform::Keychain::load(genericPasswordQuery, &found);
  if (status == platform::KeychainStatus::Success) {
    keychainItemData = secItemFormatToDictionary(found);
    return;
  }
  if (status != platform::KeychainStatus::ItemNotFound) {
    // Nothing is held, so every lookup gives none rather than a made-up empty value.
    SORV_LOG(1, "keychain read error: %s", platform::keychainStatusName(status));
    return;
  }
  resetKeychainItem();
  keychainItemData.insert_or_assign(std::string(platform::kSecAttrGeneric), bytesOf(identifier));
  if (accessGroup) {
    keychainItemData.insert_or_assign(std::string(platform::kSecAttrAccessGroup), bytesOf(*accessGroup));
  }
}

std::optional<std::vector<uint8_t>> SingleItemWrapper::objectForKey(std::string_view key) const {
  auto it = keychainItemData.find(key);
  if (it == keychainItemData.end()) return std::nullopt;
  return it->second;
}

uint8_t SingleItemWrapper::setObject(SorvBytesArg value, std::string_view key) {
  if (!value) return 0;
  auto it = keychainItemData.find(key);
  if (it != keychainItemData.end() && std::ranges::equal(it->second, *value)) return 0;
  keychainItemData.insert_or_assign(std::string(key), std::vector<uint8_t>(value->begin(), value->end()));
  writeToKeychain();
  return 1;
}

void SingleItemWrapper::setDefaults() {
  for (auto name :
       {platform::kSecAttrAccount, platform::kSecAttrLabel, platform::kSecAttrDescription, platform::kSecValueData}) {
    keychainItemData.insert_or_assign(std::string(name), std::vector<uint8_t>{});
  }
}

void SingleItemWrapper::resetKeychainItem() {
  if (!keychainItemData.empty()) {
    const auto status = platform::Keychain::remove(dictionaryToSecItemFormat(keychainItemData));
    SORV_LOG(3, "keychain item delete: %s", platform::keychainStatusName(status));
  }
  // Only the values are emptied: the generic attribute and access group stay, so an item written
  // later is the one the query finds.
  setDefaults();
}

void SingleItemWrapper::writeToKeychain() {
  SorvItemDictionary found;
  if (platform::Keychain::load(genericPasswordQuery, &found) == platform::KeychainStatus::Success) {
    SorvItemDictionary changes = keychainItemData;
    changes.erase(std::string(platform::kSecClass));
    const auto status = platform::Keychain::update(genericPasswordQuery, changes);
    SORV_LOG(3, "keychain item update: %s", platform::keychainStatusName(status));
    return;
  }
  SORV_LOG(3, "keychain item add: %s", attributeNames(keychainItemData).c_str());
  const auto status = platform::Keychain::add(dictionaryToSecItemFormat(keychainItemData));
  SORV_LOG(3, "keychain item add: %s", platform::keychainStatusName(status));
}

SorvItemDictionary SingleItemWrapper::dictionaryToSecItemFormat(const SorvItemDictionary& attributes) {
  SorvItemDictionary out = attributes;
  out.insert_or_assign(std::string(platform::kSecClass), bytesOf(platform::kSecClassGenericPassword));
  return out;
}

SorvItemDictionary SingleItemWrapper::secItemFormatToDictionary(const SorvItemDictionary& found) {
  SorvItemDictionary out = found;
  out.insert_or_assign(std::string(platform::kSecClass), bytesOf(platform::kSecClassGenericPassword));
  return out;
}

// ---- SafeSingleItemWrapper ----

SafeSingleItemWrapper::SafeSingleItemWrapper(std::string_view identifier, std::optional<std::string_view> accessGroup)
    : filePath_(dataSafeFilePathWithName(identifier)),
      wapperDict_(openStoreFile(filePath_)),
      wapper_(identifier, accessGroup) {
  SORV_LOG(3, "Using <<<<  keychain  >>>> for ksid and pwd sigkey");
}

fs::path SafeSingleItemWrapper::dataSafeFilePathWithName(std::string_view name) {
  const fs::path folder = platform::AppFolders::library() / "SorvelConf";
  if (!platform::ensureDirectory(folder, platform::FileProtection::OwnerOnly)) {
    SORV_LOG(1, "cannot create %s (%s)", folder.c_str(), platform::lastFileProblem().c_str());
  }
  const fs::path path = folder / name;
  std::error_code ec;
  if (fs::exists(path, ec)) return path;

  SORV_LOG(3, "SorvelConf data not exists.");
  const fs::path old = platform::AppFolders::documents() / name;
  // A folder or FIFO in its place, or one the app may not read, is said and left where it is.
  if (!platform::regularFileThere("cannot read", old)) return path;

  SORV_LOG(3, "Document data exists, try copy data from Document dir.");
  auto bytes = platform::readFile(old, kMaxStoreFileBytes);
  if (!bytes || !platform::writeFileAtomically(path, *bytes, platform::FileProtection::OwnerOnly)) {
    SORV_LOG(2, "copy from Document dir failed");
    return old;
  }
  const bool removed = platform::removeOwnFile(old);
  SORV_LOG(3, "remove KSID file: %d", removed ? 1 : 0);
  return path;
}

uint8_t SafeSingleItemWrapper::setFileStoreObject(SorvBytesArg value, std::string_view key) {
  if (!value) return 0;
  auto it = wapperDict_.find(key);
  if (it != wapperDict_.end() && std::ranges::equal(it->second, *value)) return 1;
  wapperDict_.insert_or_assign(std::string(key), std::vector<uint8_t>(value->begin(), value->end()));
  if (!writeStoreFile(filePath_, wapperDict_)) {
    SORV_LOG(2, "write File failed");
    return 0;
  }
  return 1;
}

std::optional<std::vector<uint8_t>> SafeSingleItemWrapper::fileStoreForKey(std::string_view key) const {
  auto it = wapperDict_.find(key);
  if (it == wapperDict_.end()) {
    SORV_LOG(4, "file store has no %.*s", static_cast<int>(key.size()), key.data());
    return std::nullopt;
  }
  SORV_LOG(4, "file store %.*s: %s", static_cast<int>(key.size()), key.data(), SorvRedacted(it->second).c_str());
  return it->second;
}

std::optional<std::vector<uint8_t>> SafeSingleItemWrapper::keyChainStoreForKey(std::string_view key) const {
  return wapper_.objectForKey(key);
}

void SafeSingleItemWrapper::resetSafeKeychainItem() {
  if (!platform::StoreWrites::remove(filePath_)) SORV_LOG(2, "store file not removed");
  // Forgotten too: the next store would otherwise write the old file key and ksid back.
  wapperDict_.clear();
  wapper_.resetKeychainItem();
}

}  // namespace sorvel
