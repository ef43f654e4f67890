// RSA keys from outside: a peer app's public key (base64 of DER SubjectPublicKeyInfo, or a PKCS#1
// body to wrap), the own key files (PKCS#1 PEM in the caches folder, which anything may replace)
// and the blocks peers send to decipher. The whole input is tried as each of them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "login/core/Base64.h"
#include "login/core/OpenSSLRSAWrapper.h"
#include "login/core/RSAPublicKeyWrapper.h"
#include "login/core/RsaRaw.h"

namespace {

// Operations on keys past 4096 bits are slow and tell nothing new.
constexpr size_t kMaxBlock = 512;

void useKey(EVP_PKEY* key, bool privateHalf) {
  const size_t block = sorvel::rsa::blockSize(key);
  if (block == 0 || block > kMaxBlock) return;
  std::vector<uint8_t> one(block, 0);
  one[block - 1] = 2;
  (void)sorvel::rsa::rawBlock(key, sorvel::rsa::Operation::Public, one);
  if (privateHalf && sorvel::rsa::checkKey(key)) (void)sorvel::rsa::rawBlock(key, sorvel::rsa::Operation::Private, one);
  (void)sorvel::RSAPublicKeyWrapper::encrypt(key, "quick login text");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  fuzz::useTempHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto text = fuzz::textOf(data, size);

  if (auto key = sorvel::rsa::fromPkcs1Pem(in, true)) useKey(key.get(), true);
  if (auto key = sorvel::rsa::fromPkcs1Pem(in, false)) useKey(key.get(), false);
  if (auto key = sorvel::rsa::fromSubjectPublicKeyInfo(in)) useKey(key.get(), false);
  // A peer's key as text: base64 of the DER structure, or of a PKCS#1 key the wrapper wraps.
  if (auto der = sorvel::Base64::dataWithBase64EncodedString(text)) {
    if (auto key = sorvel::rsa::fromSubjectPublicKeyInfo(*der)) useKey(key.get(), false);
  }
  if (auto wrapped = sorvel::OpenSSLRSAWrapper::publicKeyBitsWithString(text)) {
    (void)sorvel::rsa::fromSubjectPublicKeyInfo(*wrapped);
  }
  sorvel::RSAPublicKeyWrapper peer;
  (void)peer.encryptWithPubKey(text, "quick login text");

  // The own key files, replaced by the input; the block the input's first bytes make is
  // deciphered with whatever key reads.
  static const std::filesystem::path folder = fuzz::useTempHome() / "rsa";
  fuzz::putFile(folder / sorvel::OpenSSLRSAWrapper::kPrivateKeyFileName, in);
  fuzz::putFile(folder / sorvel::OpenSSLRSAWrapper::kPublicKeyFileName, in);
  sorvel::OpenSSLRSAWrapper own(folder);
  (void)own.publicKeyBase64();
  (void)own.privateKeyBase64();
  if (own.importRSAKeyWithType(sorvel::RSAKeyType::Public)) {
    (void)own.encryptRSAKeyWithType(sorvel::RSAKeyType::Public, "text");
  }
  if (own.importRSAKeyWithType(sorvel::RSAKeyType::Private)) {
    std::vector<uint8_t> block(128, 0);
    std::copy_n(data, std::min<size_t>(size, block.size()), block.begin());
    block[0] = 0;  // below any 1024-bit modulus
    (void)own.decryptRSAKeyWithType(sorvel::RSAKeyType::Private, block);
  }
  return 0;
}
