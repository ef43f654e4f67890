#include "login/core/RsaRaw.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

namespace sorvel::rsa {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* ctx) const { OSSL_ENCODER_CTX_free(ctx); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};

}  // namespace

void PKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

size_t blockSize(const EVP_PKEY* key) {
  if (key == nullptr) return 0;
  const int bytes = EVP_PKEY_get_size(key);
  return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

std::optional<std::vector<uint8_t>> rawBlock(EVP_PKEY* key, Operation op, std::span<const uint8_t> block) {
  const size_t size = blockSize(key);
  if (size == 0 || block.size() != size) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return std::nullopt;
  // The raw private operation is the same whether it is called signing or decrypting, and the
  // raw public one the same as encrypting or recovering; OpenSSL checks the value is below n.
  const bool isPrivate = op == Operation::Private;
  const int init = isPrivate ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
  if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0) return std::nullopt;
  std::vector<uint8_t> out(size);
  size_t outLen = out.size();
  const int ok = isPrivate ? EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, block.data(), block.size())
                           : EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, block.data(), block.size());
  if (ok <= 0 || outLen != size) return std::nullopt;
  return out;
}

bool checkKey(EVP_PKEY* key) {
  if (key == nullptr) return false;
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_check(ctx.get()) == 1;
}

PKey generate(int bits) {
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) {
    return nullptr;
  }
  // 65537 is OpenSSL's default exponent; set it anyway so the key does not depend on that.
  unsigned int exponent = 65537;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("e", &exponent), OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return nullptr;
  return PKey(key);
}

std::optional<std::string> toPkcs1Pem(EVP_PKEY* key, bool privateKey) {
  if (key == nullptr) return std::nullopt;
  const int selection = privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return std::nullopt;
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1 || data == nullptr) return std::nullopt;
  std::string pem(reinterpret_cast<const char*>(data), len);
  OPENSSL_clear_free(data, len);
  return pem;
}

PKey fromPkcs1Pem(std::span<const uint8_t> pem, bool privateKey) {
  if (pem.empty()) return nullptr;
  EVP_PKEY* key = nullptr;
  const int selection = privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "RSA", selection, nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_get_num_decoders(ctx.get()) == 0) return nullptr;
  const unsigned char* p = pem.data();
  size_t left = pem.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  PKey out(key);
  if (!out || !EVP_PKEY_is_a(out.get(), "RSA")) return nullptr;
  return out;
}

PKey fromSubjectPublicKeyInfo(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != der.data() + der.size() || !EVP_PKEY_is_a(key.get(), "RSA")) return nullptr;
  return key;
}

std::optional<std::vector<uint8_t>> asciiBytes(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b > 0x7F) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

std::optional<std::string> asciiUpToZero(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (b == 0) break;
    if (b > 0x7F) return std::nullopt;
    out += static_cast<char>(b);
  }
  return out;
}

}  // namespace sorvel::rsa
