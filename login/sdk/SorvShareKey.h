#pragma once
// The elliptic-curve share key: ECDH on secp192k1 between a fresh client key and the login server's
// public key. Share key = MD5 of the 24-byte x coordinate of the shared point; the client public key
// travels in compressed form (25 bytes). Nothing is sent to agree the key.
//
// The server public key and the fallback pair (used when agreement fails) are settings whose
// defaults are the values the library ships; a build or a test points them elsewhere.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvel {

// Codes of SorvAgreeShareKey.
inline constexpr int32_t kShareKeyNoCurveKey = -1;  // no key object for the curve / no key made
inline constexpr int32_t kShareKeyNoPublicPoint = -2;
inline constexpr int32_t kShareKeyPointToOctet = -3;
inline constexpr int32_t kShareKeyNoGroup = -4;
inline constexpr int32_t kShareKeyDeriveFailed = -10;  // also: server key not a point of the curve
inline constexpr int32_t kShareKeyMissingOutput = -20;
inline constexpr int32_t kShareKeyBufferTooSmall = -21;  // *pubKeyLen (the room) is below the key's length

struct SorvEcdhSettings {
  // 98 hexadecimal digits: the uncompressed point (0x04, x, y).
  std::string serverPublicKeyHex;
  // 50 digits (25-byte compressed point) and 32 digits (16-byte key), used together.
  std::string fallbackPublicKeyHex;
  std::string fallbackShareKeyHex;

  static const SorvEcdhSettings& builtIn();
  static SorvEcdhSettings current();
  // None restores the built-in values.
  static void setCurrent(std::optional<SorvEcdhSettings> settings);
};

// Agrees a share key with `serverPublicKeyHex`. `*pubKeyLen` is the room of `pubKey` on entry and
// its length on success. Nothing is written unless the result is 0.
int32_t SorvAgreeShareKey(const std::string& serverPublicKeyHex, uint8_t* shareKey, uint8_t* pubKey,
                          uint32_t* pubKeyLen);

// Whether the library agrees a share key with `serverPublicKeyHex` (as SorvAgreeShareKey does when
// an interface object is made): a key that is no point of the curve ends every agreement in the
// fallback pair. The app asks this of the key it is given before it hands it over.
bool SorvServerKeyAgrees(const std::string& serverPublicKeyHex);
// Whether `hex` is a compressed point of the curve, as a fallback public key must be for a server to
// agree the fallback share key with it (read as the server's key is read).
bool SorvCompressedPointHex(const std::string& hex);

// The fallback pair of the current settings: (public key, share key).
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> SorvFallbackEcdhPair();

}  // namespace sorvel
