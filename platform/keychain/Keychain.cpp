#include "platform/keychain/Keychain.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/fs/AppFolders.h"
#include "platform/fs/FileLock.h"
#include "platform/fs/FileProblems.h"
#include "platform/fs/OwnFiles.h"
#include "platform/log/SystemLog.h"

namespace platform {
namespace {

std::atomic<bool> gReadFailure{false};

constexpr std::string_view kItemsFile = "items";
constexpr std::string_view kDamagedFile = "items.damaged";
constexpr std::string_view kLockFile = ".lock";

constexpr std::string_view kStoredNames[] = {
    kSecAttrService, kSecAttrAccount,     kSecAttrGeneric,    kSecAttrAccessGroup,
    kSecAttrLabel,   kSecAttrDescription, kSecAttrAccessible, kSecValueData,
};

bool isStoredName(std::string_view name) {
  return std::find(std::begin(kStoredNames), std::end(kStoredNames), name) != std::end(kStoredNames);
}

// Checks names and sizes and drops the class, which every item shares. nullopt: Param.
std::optional<KeychainItem> validated(const KeychainItem& in) {
  KeychainItem out;
  for (const auto& [name, value] : in) {
    if (name == kSecClass) {
      if (value != keychainBytes(kSecClassGenericPassword)) return std::nullopt;
      continue;
    }
    if (!isStoredName(name) || value.size() > KeychainFileLimits::kMaxValueBytes) return std::nullopt;
    out.emplace(name, value);
  }
  return out;
}

bool matches(const KeychainItem& item, const KeychainItem& query) {
  for (const auto& [name, value] : query) {
    auto it = item.find(name);
    if (it == item.end() || it->second != value) return false;
  }
  return true;
}

// Service, account and access group in one comparable string: per attribute a presence byte,
// then a 4-byte length and the value, so no two different triples give the same string.
using PrimaryKey = std::string;

PrimaryKey primaryKey(const KeychainItem& item) {
  PrimaryKey key;
  for (auto name : {kSecAttrService, kSecAttrAccount, kSecAttrAccessGroup}) {
    auto it = item.find(name);
    if (it == item.end()) {
      key.push_back('\0');
      continue;
    }
    key.push_back('\1');
    const auto n = static_cast<uint32_t>(it->second.size());
    for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>(n >> shift));
    key.append(it->second.begin(), it->second.end());
  }
  return key;
}

bool hasDuplicateKeys(const std::vector<KeychainItem>& items) {
  std::vector<PrimaryKey> keys;
  keys.reserve(items.size());
  for (const auto& i : items) keys.push_back(primaryKey(i));
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

fs::path itemsPath() { return Keychain::folder() / kItemsFile; }

enum class ReadResult { Ok, Damaged, Unreadable };

// The items as last written. A missing file is an empty keychain; one that is there and does not
// decode is Damaged; one that cannot be read at all (a FIFO in its place, no access, over its cap;
// said with its reason) is Unreadable, and is never written over.
ReadResult readItems(std::vector<KeychainItem>* items) {
  items->clear();
  FileRead read = readWholeFile(itemsPath(), KeychainFileLimits::kMaxFileBytes);
  if (read.missing) return ReadResult::Ok;
  if (!read.bytes) return ReadResult::Unreadable;
  auto decoded = decodeKeychainFile(*read.bytes);
  if (!decoded) {
    sayFileProblem("cannot use the keychain file", itemsPath(), "it does not decode as one");
    return ReadResult::Damaged;
  }
  *items = std::move(*decoded);
  return ReadResult::Ok;
}

// Runs `change` on the current items under the lock and writes the result when it succeeds.
// A damaged file is moved aside and the keychain starts afresh, so one bad write cannot lock
// every app out of it for good.
template <typename Change>
KeychainStatus modify(Change change) {
  FileLock lock(Keychain::folder() / kLockFile);
  if (!lock.held()) return KeychainStatus::Failure;
  std::vector<KeychainItem> items;
  const ReadResult read = readItems(&items);
  if (read == ReadResult::Unreadable) return KeychainStatus::Failure;
  if (read == ReadResult::Damaged) {
    // Neither the item file nor one in the way aside is moved when it is someone else's.
    if (!mayReplaceFile(itemsPath(), "cannot move") || !mayReplaceFile(Keychain::folder() / kDamagedFile)) {
      return KeychainStatus::Failure;
    }
    std::error_code ec;
    fs::rename(itemsPath(), Keychain::folder() / kDamagedFile, ec);
    if (ec) return KeychainStatus::Failure;
    systemLog("keychain: item file damaged, moved aside and started empty");
  }
  const KeychainStatus status = change(items);
  if (status != KeychainStatus::Success) return status;
  const auto bytes = encodeKeychainFile(items);
  if (bytes.size() > KeychainFileLimits::kMaxFileBytes) return KeychainStatus::Param;
  return writeFileAtomically(itemsPath(), bytes, FileProtection::OwnerOnly) ? KeychainStatus::Success
                                                                            : KeychainStatus::Failure;
}

}  // namespace

const char* keychainStatusName(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::Success: return "success";
    case KeychainStatus::ItemNotFound: return "itemNotFound";
    case KeychainStatus::DuplicateItem: return "duplicateItem";
    case KeychainStatus::Param: return "param";
    case KeychainStatus::Failure: return "failure";
  }
  return "failure";
}

std::vector<uint8_t> keychainBytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

fs::path Keychain::folder() { return AppFolders::shared() / "Keychain"; }

void Keychain::setReadFailureForTesting(bool fail) { gReadFailure = fail; }

KeychainStatus Keychain::add(const KeychainItem& attributes) {
  auto item = validated(attributes);
  if (!item) return KeychainStatus::Param;
  item->try_emplace(std::string(kSecAttrService));
  item->try_emplace(std::string(kSecAttrAccount));
  if (item->size() > KeychainFileLimits::kMaxAttributes) return KeychainStatus::Param;
  return modify([&](std::vector<KeychainItem>& items) {
    if (items.size() >= KeychainFileLimits::kMaxItems) return KeychainStatus::Failure;
    const PrimaryKey key = primaryKey(*item);
    for (const auto& existing : items) {
      if (primaryKey(existing) == key) return KeychainStatus::DuplicateItem;
    }
    items.push_back(std::move(*item));
    return KeychainStatus::Success;
  });
}

KeychainStatus Keychain::load(const KeychainItem& query, KeychainItem* found) {
  auto q = validated(query);
  if (!q) return KeychainStatus::Param;
  if (gReadFailure) return KeychainStatus::Failure;
  std::vector<KeychainItem> items;
  if (readItems(&items) != ReadResult::Ok) return KeychainStatus::Failure;
  for (auto& item : items) {
    if (!matches(item, *q)) continue;
    if (found) {
      *found = std::move(item);
      found->insert_or_assign(std::string(kSecClass), keychainBytes(kSecClassGenericPassword));
    }
    return KeychainStatus::Success;
  }
  return KeychainStatus::ItemNotFound;
}

KeychainStatus Keychain::update(const KeychainItem& query, const KeychainItem& changes) {
  auto q = validated(query);
  auto c = validated(changes);
  if (!q || !c || c->empty()) return KeychainStatus::Param;
  return modify([&](std::vector<KeychainItem>& items) {
    bool any = false;
    for (auto& item : items) {
      if (!matches(item, *q)) continue;
      any = true;
      for (const auto& [name, value] : *c) item.insert_or_assign(name, value);
    }
    if (!any) return KeychainStatus::ItemNotFound;
    if (hasDuplicateKeys(items)) return KeychainStatus::DuplicateItem;
    return KeychainStatus::Success;
  });
}

KeychainStatus Keychain::remove(const KeychainItem& query) {
  auto q = validated(query);
  if (!q) return KeychainStatus::Param;
  return modify([&](std::vector<KeychainItem>& items) {
    const auto before = items.size();
    std::erase_if(items, [&](const KeychainItem& i) { return matches(i, *q); });
    return items.size() == before ? KeychainStatus::ItemNotFound : KeychainStatus::Success;
  });
}

}  // namespace platform
