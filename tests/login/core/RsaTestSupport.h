#pragma once
// What the RSA tests compare keys by: a public key as its base64 SubjectPublicKeyInfo text, the form
// the library hands out, made here with OpenSSL directly.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

#include "login/core/Base64.h"

namespace sorvel::test {

inline std::string spkiBase64(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  std::string out = *Base64::base64EncodedDataToString({der, static_cast<size_t>(len)});
  OPENSSL_free(der);
  return out;
}

}  // namespace sorvel::test
