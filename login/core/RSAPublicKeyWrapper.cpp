#include "login/core/RSAPublicKeyWrapper.h"

#include <algorithm>

#include "login/core/Base64.h"
#include "login/core/RsaDefaultKeyPair.h"

namespace sorvel {

std::optional<std::vector<uint8_t>> RSAPublicKeyWrapper::encryptWithPubKey(std::string_view pubKey,
                                                                           std::string_view encryptString) {
  if (pubKey.empty() || encryptString.empty()) return std::nullopt;
  std::optional<std::vector<uint8_t>> der = Base64::dataWithBase64EncodedString(pubKey);
  if (!der) return std::nullopt;
  rsa::PKey key = rsa::fromSubjectPublicKeyInfo(*der);
  if (!key) return std::nullopt;
  return encrypt(key.get(), encryptString);
}

std::optional<std::vector<uint8_t>> RSAPublicKeyWrapper::encryptWithDefaultPubKey(std::string_view encryptString) {
  std::optional<std::vector<uint8_t>> der =
      Base64::dataWithBase64EncodedString(RsaDefaultKeyPair::current().publicKeyBase64);
  if (!der) return std::nullopt;
  rsa::PKey key = rsa::fromSubjectPublicKeyInfo(*der);
  if (!key) return std::nullopt;
  return encrypt(key.get(), encryptString);
}

std::optional<std::vector<uint8_t>> RSAPublicKeyWrapper::encrypt(EVP_PKEY* key, std::string_view encryptString) {
  std::optional<std::vector<uint8_t>> text = rsa::asciiBytes(encryptString);
  const size_t size = rsa::blockSize(key);
  if (!text || size < kPieceLength) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve((text->size() + kPieceLength - 1) / kPieceLength * size);
  std::vector<uint8_t> block(size);
  for (size_t at = 0; at < text->size(); at += kPieceLength) {
    const size_t n = std::min(kPieceLength, text->size() - at);
    std::fill(block.begin(), block.end(), 0);
    std::copy_n(text->begin() + static_cast<std::ptrdiff_t>(at), n, block.begin());
    std::optional<std::vector<uint8_t>> cipher = rsa::rawBlock(key, rsa::Operation::Public, block);
    if (!cipher) return std::nullopt;
    out.insert(out.end(), cipher->begin(), cipher->end());
  }
  return out;
}

}  // namespace sorvel
