#pragma once
// Enciphers quick-login texts for a peer app with the peer's RSA public key or with the
// default public key that every peer shares: raw RSA (no padding), 117 characters per block.
// Keys are read from memory; nothing is written to disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "login/core/RsaRaw.h"

namespace sorvel {

class RSAPublicKeyWrapper {
 public:
  // Characters per block, as the peers cut their texts.
  static constexpr size_t kPieceLength = 117;

  // `pubKey` is base64 of a DER SubjectPublicKeyInfo (line breaks skipped). None when either
  // argument is empty or the key is not an RSA public key.
  std::optional<std::vector<uint8_t>> encryptWithPubKey(std::string_view pubKey, std::string_view encryptString);
  // With the default public key of RsaDefaultKeyPair.
  std::optional<std::vector<uint8_t>> encryptWithDefaultPubKey(std::string_view encryptString);

  // The text cut into pieces of 117 characters, each at the front of a zero-filled block of the
  // key size and put through the raw public operation, blocks in order (none for an empty
  // text). None for a non-ASCII text, a key whose block cannot hold a piece, or a failed
  // operation.
  static std::optional<std::vector<uint8_t>> encrypt(EVP_PKEY* key, std::string_view encryptString);
};

}  // namespace sorvel
