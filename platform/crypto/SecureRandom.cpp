/*
 * Draws random bytes and MD5 digests from OpenSSL, with a process-wide atomic switch that makes
 * the random source report failure.
 */
#include "platform/crypto/SecureRandom.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>

namespace platform {
namespace {
std::atomic<bool> gFail{false};
}

bool secureRandomBytes(std::span<uint8_t> out) {
  if (gFail.load()) return false;
  if (out.empty()) return true;
  // RAND_bytes takes an int count, so a longer span is refused before the cast could change its
  // size.
  if (out.size() > static_cast<size_t>(INT_MAX)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

void setSecureRandomFailureForTesting(bool fail) { gFail.store(fail); }

Md5Digest md5(std::span<const uint8_t> data) {
  Md5Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

Md5Digest md5(std::string_view text) {
  return md5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace platform
