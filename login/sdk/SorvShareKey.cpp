/*
 * Agrees a 16-byte share key with the server by ECDH on secp192k1 and holds the settings that
 * supply the server key and a fallback pair. Each agreement makes a fresh key pair, compresses its
 * public point, derives the secret with the server's point and hashes it with MD5. The settings
 * sit in one process-wide slot behind a mutex and are read and replaced as whole copies. The two
 * checking functions reuse the same steps to test a configured key before it is used.
 */
#include "login/sdk/SorvShareKey.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"

namespace sorvel {

namespace {

constexpr const char* kCurve = "secp192k1";
// One prefix byte plus the 24 bytes of x on a 192-bit curve. The uncompressed form has 1 + 2 * 24
// = 49 bytes.
constexpr size_t kCompressedPointLength = 25;

std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}
// Use only while holding settingsMutex(). As function-local statics both are built on first use,
// so calls during static initialisation also work.
std::optional<SorvEcdhSettings>& settingsSlot() {
  static std::optional<SorvEcdhSettings> s;
  return s;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

std::vector<uint8_t> hexBytes(const std::string& hex, int32_t capacity) {
  std::vector<uint8_t> out(static_cast<size_t>(capacity));
  // Goes in as the room available and is read back as the number of bytes written; a negative
  // count becomes an empty vector. A compressed point of 50 hex digits needs 25 bytes.
  int32_t n = capacity;
  SorvHexRead(hex.data(), static_cast<int32_t>(hex.size()), out.data(), &n);
  out.resize(static_cast<size_t>(n < 0 ? 0 : n));
  return out;
}

// The server's point as a key on the curve; none when the bytes are no point of it.
Pkey serverKey(const std::vector<uint8_t>& point) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  // The parameters only borrow the curve name and the point, so both must live until
  // EVP_PKEY_fromdata returns. The casts are there because the constructors take non-const
  // pointers.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  return Pkey(key);
}

}  // namespace

const SorvEcdhSettings& SorvEcdhSettings::builtIn() {
  // The fallback pair is a client key's public half and the share key it agrees with the server
  // key above, so a server holding that key reads a request sent under the fallback.
  static const SorvEcdhSettings s{
      "04A02D6A19868ECE0AFD9EB14743A6BB7741535E4481498B1BAB5993EA7152DB6EE42F4CFDC4EC723FE6FDF4C91E7F3C92",
      "03AE55C09E07D6225A77A0BC2FDA4E8DCE51D9B5DF8090221F",
      "BCA5597EA27575D06F020773373B15A5",
  };
  return s;
}

// Returns a copy, so the caller's values stay consistent if setCurrent runs right afterwards.
SorvEcdhSettings SorvEcdhSettings::current() {
  std::lock_guard lock(settingsMutex());
  return settingsSlot().value_or(builtIn());
}

// An empty optional brings back the built-in settings.
void SorvEcdhSettings::setCurrent(std::optional<SorvEcdhSettings> settings) {
  std::lock_guard lock(settingsMutex());
  settingsSlot() = std::move(settings);
}

// On entry *pubKeyLen is the room in pubKey, on success the length written; shareKey needs room
// for 16 bytes. The outputs are written only after every step has succeeded, so a failure leaves
// them as they were.
int32_t SorvAgreeShareKey(const std::string& serverPublicKeyHex, uint8_t* shareKey, uint8_t* pubKey,
                          uint32_t* pubKeyLen) {
  Pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve));
  if (!own) {
    SORV_LOG(1, "ECDH:EC_KEY_new_by_curve_name failed.");
    return kShareKeyNoCurveKey;
  }
  uint8_t full[67];
  size_t fullLength = 0;
  if (EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, full, sizeof full, &fullLength) <=
          0 ||
      fullLength == 0) {
    SORV_LOG(1, "ECDH:EC_KEY_get0_public_key failed.");
    return kShareKeyNoPublicPoint;
  }
  // Compressed form: 0x02 or 0x03 by the parity of y, then x.
  uint8_t point[67];
  size_t pointLength = 0;
  if (fullLength == 2 * (kCompressedPointLength - 1) + 1 && full[0] == 0x04) {
    // The last byte of the uncompressed form is the lowest byte of y, so its low bit is the
    // parity: 0x7A gives prefix 0x02, 0x7B gives 0x03.
    point[0] = static_cast<uint8_t>(0x02 | (full[fullLength - 1] & 1));
    std::memcpy(point + 1, full + 1, kCompressedPointLength - 1);
    pointLength = kCompressedPointLength;
  } else if (fullLength == kCompressedPointLength && (full[0] == 0x02 || full[0] == 0x03)) {
    // The library may already hand out the compressed form, which is then taken as it is.
    std::memcpy(point, full, fullLength);
    pointLength = fullLength;
  } else {
    SORV_LOG(1, "ECDH:EC_POINT_point2oct failed, pubkey_len:%d.", static_cast<int>(fullLength));
    return kShareKeyPointToOctet;
  }

  const auto serverPoint = hexBytes(serverPublicKeyHex, 128);
  Pkey peer = serverKey(serverPoint);
  if (!peer) {
    SORV_LOG(1, "ECDH:Gene ShareKey failed: %d", 0);
    return kShareKeyDeriveFailed;
  }
  PkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  uint8_t secret[512];
  size_t secretLength = sizeof secret;
  // The calls build on each other and stop at the first failure. secretLength goes in as the
  // buffer size and comes out as the true length.
  if (!derive || EVP_PKEY_derive_init(derive.get()) <= 0 || EVP_PKEY_derive_set_peer(derive.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(derive.get(), secret, &secretLength) <= 0 || secretLength == 0) {
    SORV_LOG(3, "ECDH:Gene ShareKey failed: %d", 0);
    return kShareKeyDeriveFailed;
  }
  // Tested after the agreement, so a bad server key is reported as kShareKeyDeriveFailed even with
  // null outputs. It must precede the size test, which reads *pubKeyLen.
  if (!shareKey || !pubKey || !pubKeyLen) return kShareKeyMissingOutput;
  if (*pubKeyLen < pointLength) {
    SORV_LOG(1, "ECDH:public key buffer too small: %u < %u.", *pubKeyLen, static_cast<unsigned>(pointLength));
    return kShareKeyBufferTooSmall;
  }
  const auto md5 = SorvelMd5HashBuffer(std::span<const uint8_t>(secret, secretLength));
  std::memcpy(shareKey, md5.data(), md5.size());
  std::memcpy(pubKey, point, pointLength);
  *pubKeyLen = static_cast<uint32_t>(pointLength);
  // Used in place of memset, which may be dropped for a buffer that is not read again.
  OPENSSL_cleanse(secret, sizeof secret);
  return 0;
}

// A full trial agreement whose keys are thrown away. It costs a key generation per call, and
// accepts whatever point form the agreement accepts.
bool SorvServerKeyAgrees(const std::string& serverPublicKeyHex) {
  uint8_t shareKey[16];
  uint8_t pubKey[128];
  uint32_t pubKeyLength = sizeof pubKey;
  const bool agrees = SorvAgreeShareKey(serverPublicKeyHex, shareKey, pubKey, &pubKeyLength) == 0;
  OPENSSL_cleanse(shareKey, sizeof shareKey);
  return agrees;
}

// Stricter than SorvServerKeyAgrees: exactly 50 hex digits, prefix 0x02 or 0x03, and a point that
// lies on the curve. The size test comes before point[0] is read.
bool SorvCompressedPointHex(const std::string& hex) {
  if (hex.size() != 2 * kCompressedPointLength) return false;
  const auto point = hexBytes(hex, 128);
  return point.size() == kCompressedPointLength && (point[0] == 0x02 || point[0] == 0x03) && serverKey(point);
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> SorvFallbackEcdhPair() {
  // One snapshot for both halves, so a setCurrent in between cannot mix a public key with another
  // pair's share key.
  const auto s = SorvEcdhSettings::current();
  return {hexBytes(s.fallbackPublicKeyHex, 128), hexBytes(s.fallbackShareKeyHex, 16)};
}

}  // namespace sorvel
