/*
 * Provides the elliptic-curve key agreement, hashing, random bytes and hex conversion for the
 * login tests, on top of OpenSSL. A key is generated or loaded from a private value, and a peer's
 * point is checked and converted before it takes part in a derivation. The MD5 of the shared
 * secret then becomes the cipher key, so two sides holding each other's public points reach the
 * same TeaKey. OpenSSL objects are held in owning pointers, so the early returns on failure
 * release them.
 */
#include "tests/support/login/TestEcdh.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kuile::test {
namespace {

// Must name the same curve as the NID in curveGroup, because points converted through that group
// are loaded into keys made under this name.
constexpr const char* kCurve = "secp192k1";

// Takes the free function as a template argument, so the pointers need no deleter passed when they
// are built.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Makes a new group on each call, null when OpenSSL fails, so callers test it before use.
GroupPtr curveGroup() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_secp192k1)); }

// The point in the given form, or none when `in` is no point of the curve (or the point at infinity).
std::optional<Bytes> convertPoint(std::span<const uint8_t> in, point_conversion_form_t form) {
  auto group = curveGroup();
  if (!group) return std::nullopt;
  PointPtr point(EC_POINT_new(group.get()));
  // Accepts both compressed and uncompressed input, which lets this one function convert either
  // way. Wrong lengths and malformed bytes fail here.
  if (!point || EC_POINT_oct2point(group.get(), point.get(), in.data(), in.size(), nullptr) != 1) return std::nullopt;
  // The point at infinity has a valid encoding, a single zero byte, so decoding alone does not
  // rule it out.
  if (EC_POINT_is_at_infinity(group.get(), point.get()) ||
      EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1) {
    return std::nullopt;
  }
  // Room for the longest form: a prefix byte and two 24-byte coordinates, 49 bytes. The compressed
  // form is cut to 25 by the resize below.
  Bytes out(1 + 2 * 24);
  const size_t n = EC_POINT_point2oct(group.get(), point.get(), form, out.data(), out.size(), nullptr);
  if (n == 0) return std::nullopt;
  out.resize(n);
  return out;
}

// A key from its parts; `priv` may be null for a public key alone.
PkeyPtr keyFromParts(const BIGNUM* priv, std::span<const uint8_t> pub) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1) return nullptr;
  if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1) return nullptr;
  if (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1) return nullptr;
  // The builder holds references to pub and priv until this call, so both must stay alive up to
  // here.
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* out = nullptr;
  // The selection has to match what was pushed: a key pair when there is a private value,
  // otherwise the public part alone.
  const int selection = priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &out, selection, params.get()) != 1) return nullptr;
  return PkeyPtr(out);
}

}  // namespace

// Owns the OpenSSL key. Copies of a TestEcdhKey share one Impl, and no method here alters the key
// after it is built.
struct TestEcdhKey::Impl {
  PkeyPtr key;
};

TestEcdhKey TestEcdhKey::generate() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve));
  if (!key) throw std::runtime_error("secp192k1 key generation failed");
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  return TestEcdhKey(std::move(impl));
}

// Only the private value is given; the public point is computed from it. Bad hex, empty text and
// values outside 1 to order - 1 return none. The range test compares numbers, so extra leading
// zeros do no harm.
std::optional<TestEcdhKey> TestEcdhKey::fromPrivateHex(std::string_view hex) {
  auto raw = bytesFromHex(hex);
  if (!raw || raw->empty()) return std::nullopt;
  BnPtr priv(BN_bin2bn(raw->data(), static_cast<int>(raw->size()), nullptr));
  auto group = curveGroup();
  if (!priv || !group || BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return std::nullopt;
  }
  PointPtr pub(EC_POINT_new(group.get()));
  // The scalar in this position multiplies the curve's generator; the null arguments leave out the
  // optional second point.
  if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  Bytes pubBytes(49);
  if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubBytes.data(), pubBytes.size(),
                         nullptr) != pubBytes.size()) {
    return std::nullopt;
  }
  PkeyPtr key = keyFromParts(priv.get(), pubBytes);
  if (!key) return std::nullopt;
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  return TestEcdhKey(std::move(impl));
}

TestEcdhKey TestEcdhKey::testServerKey() {
  auto key = fromPrivateHex(kTestLoginServerPrivateKeyHex);
  // Throws where fromPrivateHex returns none, so callers get a usable key without a check of their
  // own.
  if (!key) throw std::runtime_error("the test server key does not load");
  return *key;
}

std::string TestEcdhKey::privateHex() const {
  BIGNUM* bn = nullptr;
  // With bn null on entry, OpenSSL allocates the number, and BnPtr below takes it over.
  if (EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1) return {};
  BnPtr priv(bn);
  Bytes raw(24);
  // Padding to 24 bytes keeps leading zeros, so the text always has 48 digits: a private value of
  // 1 gives 47 zeros and a 1.
  BN_bn2binpad(priv.get(), raw.data(), static_cast<int>(raw.size()));
  return hexOf(raw);
}

// The stored point may come back in either form, so it passes through convertPoint to settle on
// the 49-byte one. A failure gives an empty result, which publicCompressed passes on as empty too.
Bytes TestEcdhKey::publicUncompressed() const {
  Bytes buf(128);
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(impl_->key.get(), OSSL_PKEY_PARAM_PUB_KEY, buf.data(), buf.size(), &n) != 1) {
    return {};
  }
  buf.resize(n);
  return convertPoint(buf, POINT_CONVERSION_UNCOMPRESSED).value_or(Bytes{});
}

Bytes TestEcdhKey::publicCompressed() const {
  return convertPoint(publicUncompressed(), POINT_CONVERSION_COMPRESSED).value_or(Bytes{});
}

std::string TestEcdhKey::publicUncompressedHex() const { return hexOf(publicUncompressed()); }

// Takes the peer's point in either form and returns none unless it lies on the curve. The secret
// is the x coordinate of the shared point, 24 bytes on this curve.
std::optional<Bytes> TestEcdhKey::sharedSecret(std::span<const uint8_t> peerPoint) const {
  auto uncompressed = convertPoint(peerPoint, POINT_CONVERSION_UNCOMPRESSED);
  if (!uncompressed) return std::nullopt;
  PkeyPtr peer = keyFromParts(nullptr, *uncompressed);
  if (!peer) return std::nullopt;
  CtxPtr ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  size_t n = 0;
  // The first call, with no buffer, only asks for the size; the second derives the secret and sets
  // n to the bytes written.
  if (EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1 || n == 0) return std::nullopt;
  Bytes secret(n);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1) return std::nullopt;
  secret.resize(n);
  return secret;
}

std::optional<TeaKey> TestEcdhKey::shareKey(std::span<const uint8_t> peerPoint) const {
  auto secret = sharedSecret(peerPoint);
  if (!secret) return std::nullopt;
  // MD5 gives 16 bytes, exactly the size of a TeaKey.
  return testMd5(*secret);
}

// Plays the client: each call makes a new key pair and returns its compressed public point with
// the derived key. The private half is gone on return; the server gets the same key by calling
// shareKey on that point.
std::optional<TestKeyAgreement> agreeWithServer(std::span<const uint8_t> serverPoint) {
  const TestEcdhKey client = TestEcdhKey::generate();
  auto key = client.shareKey(serverPoint);
  if (!key) return std::nullopt;
  return TestKeyAgreement{client.publicCompressed(), *key};
}

// Checks that g^x mod n equals y, all big-endian numbers: g 2, x 5, n 13 holds for y 6, since 32
// mod 13 is 6. Leading zeros make no difference, y must be already reduced below n, and a zero n
// gives false.
bool testModExpHolds(std::span<const uint8_t> g, std::span<const uint8_t> x, std::span<const uint8_t> n,
                     std::span<const uint8_t> y) {
  auto bn = [](std::span<const uint8_t> b) { return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); };
  BnPtr bg = bn(g), bx = bn(x), bnn = bn(n), by = bn(y), r(BN_new());
  std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>> ctx(BN_CTX_new());
  if (!bg || !bx || !bnn || !by || !r || !ctx || BN_is_zero(bnn.get())) return false;
  if (BN_mod_exp(r.get(), bg.get(), bx.get(), bnn.get(), ctx.get()) != 1) return false;
  return BN_cmp(r.get(), by.get()) == 0;
}

std::array<uint8_t, 16> testMd5(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

Bytes testRandomBytes(std::size_t n) {
  Bytes out(n);
  // Asking for no bytes skips the generator and returns an empty vector.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

// Accepts digits of either case but no prefix or spaces, and returns none for an odd length. Empty
// text gives an empty vector rather than none, which is why fromPrivateHex tests for that
// separately.
std::optional<Bytes> bytesFromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "A7" gives 10 << 4 | 7 = 167.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Writes two upper-case digits per byte, so lower-case hex must be converted before comparing it
// with this text.
std::string hexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace kuile::test
