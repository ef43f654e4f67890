#pragma once
// This device's own RSA key pair for quick login between apps. The pair is made once per
// installation and kept in two PKCS#1 PEM files (the private one owner-only); the public key
// goes to the peer as base64, and what the peer sends back is deciphered with the own private
// key or with the default private key that every peer shares. All operations are raw RSA (no
// padding) on one block of the key size. Used on the login library's run queue; not locked.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "login/core/RsaRaw.h"

namespace sorvel {

// Which own key file, or which raw operation: 1 the private one, 0 the public one.
enum class RSAKeyType { Public = 0, Private = 1 };

class OpenSSLRSAWrapper {
 public:
  static constexpr const char* kPrivateKeyFileName = "privateKey.pem";
  static constexpr const char* kPublicKeyFileName = "publicKey.pem";

  // The process-wide object, made on first use with the default key folder.
  static OpenSSLRSAWrapper& shareInstance();
  static void resetForTesting();

  // The caches folder's ".openssl_rsa".
  static std::filesystem::path defaultKeyFolder();

  // Makes the key folder (owner-only) when missing; no key is held yet.
  explicit OpenSSLRSAWrapper(std::filesystem::path keyFolder = defaultKeyFolder());
  ~OpenSSLRSAWrapper();
  OpenSSLRSAWrapper(const OpenSSLRSAWrapper&) = delete;
  OpenSSLRSAWrapper& operator=(const OpenSSLRSAWrapper&) = delete;

  // Reads the pair from its files, or makes a new one of `keySize` bits (exponent 65537) and
  // writes both files when a file is missing, damaged, or the two halves do not belong together.
  // True when a pair is held afterwards.
  [[nodiscard]] bool generateRSAKeyPairWithKeySize(int keySize);

  // Writes both PEM files; true when both writes succeed.
  [[nodiscard]] bool exportRSAKeys();

  // Drops the held key and reads that own PEM file; true when a key was read.
  [[nodiscard]] bool importRSAKeyWithType(RSAKeyType type);

  // The own public key as one line of base64 of its DER SubjectPublicKeyInfo (216 characters
  // for 1024 bits); none when "publicKey.pem" is missing or does not hold an RSA public key.
  std::optional<std::string> publicKeyBase64() const;
  // The base64 body of "privateKey.pem" as it stands, line breaks included; none when missing.
  std::optional<std::string> privateKeyBase64() const;

  // Wraps a PKCS#1 public key (base64, read by Base64: line breaks skipped) in a DER
  // SubjectPublicKeyInfo with the rsaEncryption algorithm. It does not check the key itself;
  // none when nothing decodes or the key is too long for a two-byte DER length.
  static std::optional<std::vector<uint8_t>> publicKeyBitsWithString(std::string_view pkcs1Base64);

  // The ASCII text at the front of a zero-filled block, then the raw private (Private) or
  // public (Public) operation: one block. None for an empty or non-ASCII text, a text longer
  // than a block, or a held key that fails OpenSSL's key check (so the private half must be
  // loaded either way).
  std::optional<std::vector<uint8_t>> encryptRSAKeyWithType(RSAKeyType type, std::string_view plainText);
  // The raw operation on exactly one block; the bytes up to the first zero byte as ASCII text.
  // None for data that is not exactly one block, a failed key check, or non-ASCII text.
  std::optional<std::string> decryptRSAKeyWithType(RSAKeyType type, std::span<const uint8_t> data);

  // As above with the default private key (RsaDefaultKeyPair), held only for this call.
  std::optional<std::string> decryptWithDefaultPrivateKey(std::span<const uint8_t> data);
  // Loads the default private key from the setting; true when loaded.
  [[nodiscard]] bool importDefaultPrivateKey();

  bool bRSAKeyFlag() const { return bRSAKeyFlag_; }
  void setBRSAKeyFlag(bool flag) { bRSAKeyFlag_ = flag; }

  const std::filesystem::path& keyFolder() const { return keyFolder_; }

 private:
  std::optional<std::string> pemBody(const char* fileName) const;

  std::filesystem::path keyFolder_;
  rsa::PKey rsa_;         // the own key; after a full load the private key (with its public half)
  rsa::PKey defaultRsa_;  // the default private key, held only during one decryption
  bool bRSAKeyFlag_ = false;
};

}  // namespace sorvel
