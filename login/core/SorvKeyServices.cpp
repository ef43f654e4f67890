/*
 * Picks the key for stored blobs and keeps two process-wide settings, the replaceable built-in key
 * and the installed services. The current key is handed out by value, so a later setCurrent does
 * not alter a copy already taken.
 */
#include "login/core/SorvKeyServices.h"

#include <algorithm>
#include <mutex>

#include "platform/sync/Locked.h"

#include "login/core/SorvCrypt.h"

namespace sorvel {
namespace {

constexpr char kBuiltInKeyText[] = "SorvelDefaultKey";
// sizeof counts the terminating zero, so 17 - 1 = 16; builtIn() copies exactly that many
// characters.
static_assert(sizeof kBuiltInKeyText - 1 == kSorvKeyLength);

// Never destroyed: blobs may be deciphered on other threads while the process's statics go away.
struct Settings {
  platform::Locked<std::optional<SorvKeyBytes>> key;
  platform::Locked<std::shared_ptr<SorvKeyServices>> services;
};
Settings& settings() {
  static Settings* s = new Settings;
  return *s;
}

}  // namespace

const SorvKeyBytes& SorvBuiltInKey::builtIn() {
  static const SorvKeyBytes key = [] {
    SorvKeyBytes k{};
    std::copy_n(kBuiltInKeyText, kSorvKeyLength, k.begin());
    return k;
  }();
  return key;
}

SorvKeyBytes SorvBuiltInKey::current() { return settings().key.get().value_or(builtIn()); }

void SorvBuiltInKey::setCurrent(std::optional<SorvKeyBytes> key) { settings().key.set(key); }

SorvKeyBytes SorvBlobKey(SorvBytesArg key) {
  // A 15-byte key selects the built-in one, while a 20-byte key is cut to its first 16 bytes.
  if (!key || key->size() < kSorvKeyLength) return SorvBuiltInKey::current();
  SorvKeyBytes k{};
  std::copy_n(key->begin(), kSorvKeyLength, k.begin());
  return k;
}

bool SorvBasicKeyServices::tryDecrypt(std::span<const uint8_t> cipher, SorvBytesArg key,
                                      std::vector<uint8_t>& outData) {
  auto attempt = [&](const SorvKeyBytes& k) {
    auto plain = SorvelRuvoDecrypt(cipher, SorvKey(k));
    if (!plain) return false;
    outData.insert(outData.end(), plain->begin(), plain->end());
    return true;
  };
  // Without the length test a short key would make SorvBlobKey return the built-in key, which
  // would then be tried twice.
  if (key && key->size() >= kSorvKeyLength && attempt(SorvBlobKey(key))) return true;
  return attempt(SorvBuiltInKey::current());
}

std::shared_ptr<SorvKeyServices> sorvKeyServices() {
  // Check and creation share one `with` call, so first callers on several threads get the same
  // instance.
  return settings().services.with([](std::shared_ptr<SorvKeyServices>& services) {
    if (!services) services = std::make_shared<SorvBasicKeyServices>();
    return services;
  });
}

void setSorvKeyServices(std::shared_ptr<SorvKeyServices> services) { settings().services.set(std::move(services)); }

}  // namespace sorvel
