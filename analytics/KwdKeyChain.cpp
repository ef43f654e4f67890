/*
 * Passes each call on to the platform's archived keychain under the same key; only loading adds a
 * step, a log line when a read fails.
 */
#include "analytics/KwdKeyChain.h"

#include "analytics/KwdLog.h"
#include "platform/keychain/ArchivedKeychain.h"

platform::KeychainItem KwdKeyChain::getKeychainQuery(std::string_view key) {
  return platform::ArchivedKeychain::query(key);
}

void KwdKeyChain::save(std::string_view key, const platform::ArchivedObject& object) {
  platform::ArchivedKeychain::save(key, object);
}

std::optional<platform::ArchivedObject> KwdKeyChain::load(std::string_view key) {
  std::string failure;
  auto object = platform::ArchivedKeychain::load(key, &failure);
  // A missing object without a failure text stays silent.
  if (!object && !failure.empty()) kwd::log("Unarchive of %s failed: %s", std::string(key).c_str(), failure.c_str());
  return object;
}

void KwdKeyChain::deleteItem(std::string_view key) { platform::ArchivedKeychain::remove(key); }
