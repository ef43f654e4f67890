#pragma once
// The test side's own key agreement on secp192k1, straight on OpenSSL and sharing no code with the
// library: a key pair (the test login server's, or a client's), the shared secret with a peer's
// point (the x coordinate, 24 bytes) and the share key (MD5 of that secret). Points are taken in
// compressed (25 bytes) or uncompressed (49 bytes) form.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/login/TestCipher.h"

namespace kuile::test {

using Bytes = std::vector<uint8_t>;

// The test login server's fixed key pair. The library's server public key setting points at the
// public half in tests (98 hexadecimal digits: the uncompressed point).
inline constexpr std::string_view kTestLoginServerPrivateKeyHex = "2BEBAA703AB690F91428B97C071B8AC7A64A469D278B63C8";
inline constexpr std::string_view kTestLoginServerPublicKeyHex =
    "04A02D6A19868ECE0AFD9EB14743A6BB7741535E4481498B1BAB5993EA7152DB6EE42F4CFDC4EC723FE6FDF4C91E7F3C92";

class TestEcdhKey {
 public:
  // A fresh key pair; throws std::runtime_error only when OpenSSL cannot make one.
  static TestEcdhKey generate();
  // The pair of a private scalar given as hexadecimal digits; none when it is no valid scalar.
  static std::optional<TestEcdhKey> fromPrivateHex(std::string_view hex);
  // The test login server's fixed pair.
  static TestEcdhKey testServerKey();

  std::string privateHex() const;
  Bytes publicUncompressed() const;  // 49 bytes, 0x04 first
  Bytes publicCompressed() const;    // 25 bytes, 0x02 or 0x03 first
  std::string publicUncompressedHex() const;

  // The x coordinate of the shared point with `peerPoint`; none when it is no point of the curve.
  std::optional<Bytes> sharedSecret(std::span<const uint8_t> peerPoint) const;
  // MD5 of the shared secret.
  std::optional<TeaKey> shareKey(std::span<const uint8_t> peerPoint) const;

 private:
  struct Impl;
  explicit TestEcdhKey(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A client's side of the agreement with a server point, as a test sets it into the library: the
// client's compressed public key and the share key. None when the server point is not on the curve.
struct TestKeyAgreement {
  Bytes clientPublicKey;
  TeaKey shareKey{};
};
std::optional<TestKeyAgreement> agreeWithServer(std::span<const uint8_t> serverPoint);

// True when G^X mod N == Y (big-endian magnitudes); false for a zero modulus.
bool testModExpHolds(std::span<const uint8_t> g, std::span<const uint8_t> x, std::span<const uint8_t> n,
                     std::span<const uint8_t> y);

// Small helpers of the test side.
std::array<uint8_t, 16> testMd5(std::span<const uint8_t> data);
Bytes testRandomBytes(std::size_t n);
std::optional<Bytes> bytesFromHex(std::string_view hex);
std::string hexOf(std::span<const uint8_t> bytes);

}  // namespace kuile::test
