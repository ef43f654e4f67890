#pragma once
// The default RSA key pair of quick login between apps. The peers that exchange quick-login
// data hold the same pair, so it is a setting whose default is the pair the library ships;
// a build for other peers replaces it.

#include <optional>
#include <string>

namespace sorvel {

struct RsaDefaultKeyPair {
  std::string privateKeyPem;    // PKCS#1 PEM, not enciphered
  std::string publicKeyBase64;  // base64 of the DER SubjectPublicKeyInfo, one line

  // The pair the library ships (1024 bits; the public text has 216 characters).
  static const RsaDefaultKeyPair& builtIn();
  // The pair in use: the one set last, else the shipped one.
  static RsaDefaultKeyPair current();
  // Replaces the pair in use; none restores the shipped one.
  static void setCurrent(std::optional<RsaDefaultKeyPair> pair);
};

}  // namespace sorvel
