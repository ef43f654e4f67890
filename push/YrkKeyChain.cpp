/*
 * Keeps one archived value per key in the platform keychain; the calls hold no state of their own
 * and forward to ArchivedKeychain.
 */
#include "push/YrkKeyChain.h"

#include <string>

#include "platform/keychain/ArchivedKeychain.h"
#include "push/YrkLog.h"

namespace yrk {

platform::KeychainItem YrkKeyChain::getKeychainQuery(std::string_view key) {
  return platform::ArchivedKeychain::query(key);
}

void YrkKeyChain::save(std::string_view key, const platform::ArchivedObject& object) {
  platform::ArchivedKeychain::save(key, object);
}

std::optional<platform::ArchivedObject> YrkKeyChain::load(std::string_view key) {
  std::string failure;
  auto object = platform::ArchivedKeychain::load(key, &failure);
  // Without a failure text, nullopt is returned silently. The key is copied because %s needs a
  // terminated string, which a string_view need not be.
  if (!object && !failure.empty()) log("Unarchive of %s failed: %s", std::string(key).c_str(), failure.c_str());
  return object;
}

void YrkKeyChain::deleteItem(std::string_view key) { platform::ArchivedKeychain::remove(key); }

}  // namespace yrk
