/*
 * Seals and opens quick-login answers with OpenSSL, and builds and reads the blob inside them.
 * testSealAnswer turns a blob into base64 text, encrypts that text piece by piece with the public
 * key and encodes the result again; testOpenAnswer undoes these steps in reverse with the private
 * key. testAnswerBlob and testReadAnswerBlob handle the tagged items of the blob itself. The URL
 * parameter reader stands apart from both.
 */
#include "tests/support/login/QuickLoginCodec.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace kuile::test {

namespace {
// The modulus size of a 1024-bit key in bytes. Raw RSA takes and gives blocks of exactly this
// size.
constexpr size_t kBlock = 128;
// Shorter than a block, so each one ends in at least 11 zero bytes, which testOpenAnswer relies on
// to find the end of the text.
constexpr size_t kPiece = 117;
}  // namespace

TestRsaKey TestRsaKey::generate() {
  EVP_PKEY* k = EVP_RSA_gen(1024);
  // Copies of the struct share one key, and the last of them frees it.
  return TestRsaKey{std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

std::string TestRsaKey::publicSpkiBase64() const {
  // Must start as null: i2d_PUBKEY then allocates the buffer itself, which is why it is released
  // with OPENSSL_free once copied.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key.get(), &der);
  std::vector<uint8_t> bytes(der, der + len);
  OPENSSL_free(der);
  return testBase64(bytes);
}

std::string testBase64(const std::vector<uint8_t>& data) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. Four bytes of data need 9
  // here, and the resize to the returned 8 drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::vector<uint8_t>> testUnbase64(std::string text) {
  while (text.size() % 4 != 0) text.push_back('=');
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off by hand. "QQ" is
  // filled up to "QQ==", decodes to 3 bytes, and 2 of them are removed, leaving one.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

namespace {
// Runs one block through the key; in must point to at least 128 readable bytes.
std::optional<std::vector<uint8_t>> raw(EVP_PKEY* key, bool encrypt, const uint8_t* in) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx) return std::nullopt;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0) return std::nullopt;
  // Without padding the block is used as a plain number that must be below the modulus. Base64
  // text begins with an ASCII byte under 0x80, while a 1024-bit modulus has its top bit set, so
  // sealed text meets this.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0) return std::nullopt;
  std::vector<uint8_t> out(kBlock);
  size_t outLen = out.size();
  const int ok = encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, in, kBlock)
                         : EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, in, kBlock);
  if (ok <= 0 || outLen != kBlock) return std::nullopt;
  return out;
}
}  // namespace

std::optional<std::string> testSealAnswer(const std::vector<uint8_t>& blob, const std::string& publicSpkiBase64) {
  auto der = testUnbase64(publicSpkiBase64);
  if (!der) return std::nullopt;
  // d2i_PUBKEY moves the pointer it is given, so it gets a separate one.
  const unsigned char* p = der->data();
  std::shared_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())), EVP_PKEY_free);
  if (!key) return std::nullopt;
  const std::string text = testBase64(blob);
  std::vector<uint8_t> cipher;
  for (size_t at = 0; at < text.size(); at += kPiece) {
    // Zeroed anew for each piece, so that nothing of the previous piece follows a shorter last
    // one. A blob of 150 bytes makes 200 characters, cut into 117 and 83, and so 256 bytes of
    // cipher text.
    uint8_t block[kBlock] = {};
    const size_t n = std::min(kPiece, text.size() - at);
    std::memcpy(block, text.data() + at, n);
    auto c = raw(key.get(), true, block);
    if (!c) return std::nullopt;
    cipher.insert(cipher.end(), c->begin(), c->end());
  }
  return testBase64(cipher);
}

std::optional<std::vector<uint8_t>> testOpenAnswer(const std::string& data, const TestRsaKey& key) {
  auto cipher = testUnbase64(data);
  // Empty cipher text is refused too, so the answer sealed from an empty blob does not open.
  if (!cipher || cipher->empty() || cipher->size() % kBlock != 0) return std::nullopt;
  std::string text;
  for (size_t at = 0; at < cipher->size(); at += kBlock) {
    auto plain = raw(key.key.get(), false, cipher->data() + at);
    if (!plain) return std::nullopt;
    // Base64 text holds no NUL, so the first zero byte marks the end of the piece; the bound
    // covers a block with none.
    text.append(reinterpret_cast<const char*>(plain->data()),
                strnlen(reinterpret_cast<const char*>(plain->data()), kBlock));
  }
  return testUnbase64(text);
}

std::vector<uint8_t> testAnswerBlob(uint64_t uin, uint32_t appid, const std::vector<uint8_t>& block,
                                    const std::vector<uint8_t>& guid) {
  std::vector<uint8_t> out;
  auto be = [&out](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  be(2, 2);
  be(1, 2);
  // The item length covers the uin (8), the appid (4), the block's length (2) and the block: 24
  // for a block of 10 bytes.
  be(block.size() + 14, 2);
  be(uin, 8);
  be(appid, 4);
  be(block.size(), 2);
  out.insert(out.end(), block.begin(), block.end());
  be(2, 2);
  be(guid.size() + 2, 2);
  be(guid.size(), 2);
  out.insert(out.end(), guid.begin(), guid.end());
  return out;
}

std::optional<TestAnswerBlob> testReadAnswerBlob(const std::vector<uint8_t>& b) {
  size_t at = 0;
  // Reads a big-endian number and moves at only when enough bytes are left.
  auto get = [&](int bytes) -> std::optional<uint64_t> {
    if (b.size() - at < static_cast<size_t>(bytes)) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | b[at++];
    return v;
  };
  TestAnswerBlob out;
  auto count = get(2);
  if (!count) return std::nullopt;
  out.count = static_cast<uint16_t>(*count);
  for (uint16_t i = 0; i < out.count; ++i) {
    // Declarators in one statement are evaluated from left to right, so the tag is read before the
    // length.
    auto tag = get(2), len = get(2);
    if (!tag || !len || *len > b.size() - at) return std::nullopt;
    const size_t end = at + *len;
    if (*tag == 1) {
      out.accountItemLength = static_cast<uint16_t>(*len);
      TestQuickAccount a;
      auto uin = get(8), appid = get(4), blockLen = get(2);
      // The inner length must end exactly where the item does. This also catches an item too short
      // for its fields, whose reads ran on into the next one.
      if (!uin || !appid || !blockLen || at + *blockLen != end) return std::nullopt;
      a.uin = *uin;
      a.appid = static_cast<uint32_t>(*appid);
      a.block.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
      out.account = a;
    } else if (*tag == 2) {
      auto glen = get(2);
      if (!glen || at + *glen != end) return std::nullopt;
      out.guid = std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(at),
                                      b.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Jumping to the end of the item skips tags other than 1 and 2 without an error. If a tag is
    // repeated, the later item replaces the earlier.
    at = end;
  }
  return out;
}

std::map<std::string, std::string> testQuickParams(const std::string& url) {
  std::map<std::string, std::string> out;
  const size_t semi = url.find(';');
  if (semi == std::string::npos) return out;
  std::string rest = url.substr(semi + 1);
  size_t start = 0;
  // After the last piece start becomes one past the size, which ends the loop; an empty piece has
  // no "=" and adds nothing.
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    if (amp == std::string::npos) amp = rest.size();
    const std::string piece = rest.substr(start, amp - start);
    // Split at the first "=", so a value may contain more of them. Keys stay as written, and a
    // repeated key keeps its last value.
    const size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      std::string value;
      const std::string raw = piece.substr(eq + 1);
      for (size_t i = 0; i < raw.size(); ++i) {
        // Two characters must follow the percent sign; a cut-off "%2" at the end is kept
        // literally.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          value.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          value.push_back(raw[i]);
        }
      }
      out[piece.substr(0, eq)] = value;
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace kuile::test
