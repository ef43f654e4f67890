#pragma once
// A stand-in for the platform information's key services: stored keys and ticket validities that
// a test sets, tried in the same order as the real ones (given key, stored keys, built-in key).

#include <map>
#include <memory>
#include <vector>

#include "login/core/SorvCrypt.h"
#include "login/core/SorvKeyServices.h"

namespace sorvel::test {

class FakeKeyServices : public SorvKeyServices {
 public:
  bool tryDecrypt(std::span<const uint8_t> cipher, SorvBytesArg key, std::vector<uint8_t>& outData) override {
    ++tryDecryptCalls;
    std::vector<SorvKeyBytes> keys;
    if (key && key->size() >= kSorvKeyLength) keys.push_back(SorvBlobKey(key));
    keys.insert(keys.end(), storedKeys.begin(), storedKeys.end());
    keys.push_back(SorvBuiltInKey::current());
    for (const auto& k : keys) {
      if (auto plain = SorvelRuvoDecrypt(cipher, SorvKey(k))) {
        outData.insert(outData.end(), plain->begin(), plain->end());
        return true;
      }
    }
    return false;
  }

  uint32_t sigVailidateBySigType(uint32_t sigType) override {
    auto it = validity.find(sigType);
    return it == validity.end() ? 0 : it->second;
  }

  std::vector<SorvKeyBytes> storedKeys;  // the file key, the keychain key
  std::map<uint32_t, uint32_t> validity;
  int tryDecryptCalls = 0;
};

// Installs a FakeKeyServices for its lifetime.
class ScopedFakeKeyServices {
 public:
  ScopedFakeKeyServices() : previous_(sorvKeyServices()) { setSorvKeyServices(fake_); }
  ~ScopedFakeKeyServices() { setSorvKeyServices(previous_); }
  ScopedFakeKeyServices(const ScopedFakeKeyServices&) = delete;
  ScopedFakeKeyServices& operator=(const ScopedFakeKeyServices&) = delete;

  FakeKeyServices& operator*() { return *fake_; }
  FakeKeyServices* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<FakeKeyServices> fake_ = std::make_shared<FakeKeyServices>();
  std::shared_ptr<SorvKeyServices> previous_;
};

}  // namespace sorvel::test
