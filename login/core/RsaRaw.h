#pragma once
// Raw RSA over OpenSSL's EVP interface, shared by the two RSA wrappers: key coding in memory
// (PKCS#1 PEM, DER SubjectPublicKeyInfo), one-block operations without padding, and the ASCII
// rule of the blocks' texts. Keys never pass through temporary files.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::rsa {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

enum class Operation { Public, Private };

// Key size in bytes (the block size of every raw operation); 0 for a null key.
size_t blockSize(const EVP_PKEY* key);

// The raw operation on exactly one block of the key size; none on any failure, including a
// block whose value is not below the modulus.
std::optional<std::vector<uint8_t>> rawBlock(EVP_PKEY* key, Operation op, std::span<const uint8_t> block);

// OpenSSL's key check; it needs the private half.
bool checkKey(EVP_PKEY* key);

// A fresh key pair with public exponent 65537; null when OpenSSL refuses the size.
PKey generate(int bits);

// PKCS#1 PEM ("RSA PRIVATE KEY" / "RSA PUBLIC KEY"), not enciphered.
std::optional<std::string> toPkcs1Pem(EVP_PKEY* key, bool privateKey);
PKey fromPkcs1Pem(std::span<const uint8_t> pem, bool privateKey);

// An RSA public key from DER SubjectPublicKeyInfo; null unless the bytes are exactly one such
// structure holding an RSA key.
PKey fromSubjectPublicKeyInfo(std::span<const uint8_t> der);

// The text as the single bytes of its characters; none unless every character is ASCII.
std::optional<std::vector<uint8_t>> asciiBytes(std::string_view text);
// The bytes up to the first zero byte (or all of them) as text; none unless they are ASCII.
std::optional<std::string> asciiUpToZero(std::span<const uint8_t> bytes);

}  // namespace sorvel::rsa
