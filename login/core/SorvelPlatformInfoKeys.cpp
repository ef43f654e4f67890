// Platform information: the keys that decipher stored blobs (the given key, the file key, the key
// chain's, the device GUID of earlier versions, the built-in key, in that order), the file key's
// settling, and the ksid.

#include "login/core/SafeSingleItemWrapper.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/core/SorvelPlatformInfoDetail.h"
#include "platform/keychain/Keychain.h"

namespace sorvel {

using platform::PlistValue;
using Bytes = SorvelPlatformInfo::Bytes;
using detail::first16;

namespace {

constexpr const char* kUserKsid = "SorvelUserKsid";

std::optional<Bytes> atLeast16(std::optional<Bytes> key) {
  if (key && key->size() >= kSorvKeyLength) return key;
  return std::nullopt;
}

}  // namespace

// ----- Keys

std::optional<Bytes> SorvelPlatformInfo::fileKey() const {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return std::nullopt;
  return atLeast16(ksidWrapper_->fileStoreForKey(platform::kSecAttrAccount));
}

std::optional<Bytes> SorvelPlatformInfo::keychainKey() const {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return std::nullopt;
  return atLeast16(ksidWrapper_->keyChainStoreForKey(platform::kSecAttrAccount));
}

bool SorvelPlatformInfo::tryDecrypt(std::span<const uint8_t> cipher, SorvBytesArg key, Bytes& outData) {
  // Each attempt deciphers into a buffer of the cipher's own size: no limit on the plain text,
  // and callers on different threads share nothing.
  auto attempt = [&](const Bytes& k) {
    auto plain = SorvelRuvoDecrypt(cipher, first16(k));
    if (!plain) return false;
    outData.insert(outData.end(), plain->begin(), plain->end());
    return true;
  };
  if (key && key->size() >= kSorvKeyLength) {
    const bool ok = attempt(Bytes(key->begin(), key->end()));
    SORV_LOG(4, ok ? "try input key decrypt succ" : "try input key decrypt failed");
    if (ok) return true;
  }
  const auto file = fileKey();
  if (file) {
    const bool ok = attempt(*file);
    SORV_LOG(4, ok ? "try file key decrypt succ" : "try file key decrypt failed");
    if (ok) return true;
    addReadFailFlag(kReadFailFileKey);
  }
  const auto chain = keychainKey();
  if (chain) {
    const bool ok = attempt(*chain);
    SORV_LOG(4, ok ? "try keychain key decrypt succ" : "try keychain key decrypt failed");
    if (ok) return true;
  }
  // Versions before the random file key used a copy of the GUID: their files still open.
  const Bytes g = guid();
  if (g.size() == kGuidLength && g != file && g != chain) {
    const bool ok = attempt(g);
    SORV_LOG(4, ok ? "try guid key decrypt succ" : "try guid key decrypt failed");
    if (ok) return true;
  }
  const SorvKeyBytes builtIn = SorvBuiltInKey::current();
  if (attempt(Bytes(builtIn.begin(), builtIn.end()))) {
    SORV_LOG(4, "try default key decrypt succ");
    return true;
  }
  addReadFailFlag(kReadFailAllKeys);
  SORV_LOG(2, "try default key decrypt failed");
  return false;
}

bool SorvelPlatformInfo::decryptWithDeviceKey(std::span<const uint8_t> cipher, Bytes& outData) {
  const Bytes k = deviceKey();
  if (auto plain = SorvelRuvoDecrypt(cipher, first16(k))) {
    outData.insert(outData.end(), plain->begin(), plain->end());
    return true;
  }
  return tryDecrypt(cipher, std::nullopt, outData);
}

void SorvelPlatformInfo::settleFileKeyAndKsid() {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return;
  if (!fileKey()) {
    // A key left in the key chain by an earlier version moves into the file; otherwise the key
    // is new and random. (It used to be a copy of the GUID, which lies in the clear beside the
    // files it would protect and on a pasteboard every app can read.)
    std::optional<Bytes> key = keychainKey();
    if (!key) key = SorvRandStr(kSorvKeyLength);
    if (!key) {
      SORV_LOG(1, "no file key: secure random failed; tickets are written under the built-in key");
    } else if (!ksidWrapper_->setFileStoreObject(std::span<const uint8_t>(*key), platform::kSecAttrAccount)) {
      SORV_LOG(1, "file key not stored (%s)", SorvRedacted(*key).c_str());
    }
  }
  if (!ksidWrapper_->fileStoreForKey(platform::kSecValueData)) {
    if (auto ksid = ksidWrapper_->keyChainStoreForKey(platform::kSecValueData)) {
      if (!ksidWrapper_->setFileStoreObject(std::span<const uint8_t>(*ksid), platform::kSecValueData)) {
        SORV_LOG(1, "ksid not moved into the file store");
      }
    }
  }
}

Bytes SorvelPlatformInfo::tgtgtKeyFromKeyChain() const {
  if (auto k = fileKey()) return *k;
  const SorvKeyBytes builtIn = SorvBuiltInKey::current();
  return Bytes(builtIn.begin(), builtIn.end());
}

std::optional<Bytes> SorvelPlatformInfo::ksidFromKeyChain() const {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return std::nullopt;
  return ksidWrapper_->fileStoreForKey(platform::kSecValueData);
}

uint8_t SorvelPlatformInfo::setKsidToKeyChain(SorvBytesArg ksid) {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return 0;
  return ksidWrapper_->setFileStoreObject(ksid, platform::kSecValueData);
}

std::optional<Bytes> SorvelPlatformInfo::ksidForUser(std::string_view account) const {
  {
    std::lock_guard lock(storeMutex_);
    auto it = sorvelConfigDic_.find(kUserKsid);
    if (it != sorvelConfigDic_.end()) {
      if (const PlistValue* v = it->second.find(account); v && v->data()) return *v->data();
    }
  }
  return ksidFromKeyChain();
}

bool SorvelPlatformInfo::setKsidToConfig(std::span<const uint8_t> ksid, std::string_view account) {
  std::lock_guard lock(storeMutex_);
  auto dic = configDictionaryLocked(kUserKsid);
  dic.insert_or_assign(std::string(account), Bytes(ksid.begin(), ksid.end()));
  return setConfigObject(std::move(dic), kUserKsid);
}

void SorvelPlatformInfo::resetKeyChain() {
  std::lock_guard lock(storeMutex_);
  if (!ksidWrapper_) return;
  ksidWrapper_->resetSafeKeychainItem();
  // Tickets saved after the reset still need a secret key, not the built-in one.
  if (auto key = SorvRandStr(kSorvKeyLength)) {
    if (!ksidWrapper_->setFileStoreObject(std::span<const uint8_t>(*key), platform::kSecAttrAccount)) {
      SORV_LOG(1, "file key not stored (%s)", SorvRedacted(*key).c_str());
    }
  }
}

}  // namespace sorvel
