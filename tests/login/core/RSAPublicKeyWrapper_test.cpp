/*
 * Round trips for text encryption: the wrapper under test encrypts, and the private key of the
 * default pair deciphers what comes out. Text goes in as pieces of up to 117 characters and comes
 * back as 128-byte blocks, so the fixture opens block after block and joins the pieces. A caller's
 * own key takes the same path when it is the built-in public key. Unusable keys or texts must give
 * nullopt.
 */
#include "login/core/RSAPublicKeyWrapper.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "login/core/OpenSSLRSAWrapper.h"
#include "login/core/RsaDefaultKeyPair.h"
#include "login/core/RsaRaw.h"
#include "tests/login/core/RsaTestSupport.h"
#include "tests/support/TempHome.h"

namespace {

using sorvel::OpenSSLRSAWrapper;
using sorvel::RsaDefaultKeyPair;
using sorvel::RSAPublicKeyWrapper;
using sorvel::test::spkiBase64;
namespace rsa = sorvel::rsa;

// The pattern repeats every 26 letters but pieces are 117 long, so in a 250-letter text the second
// piece starts at 'N' (117 % 26 = 13). Swapping the first two blocks would therefore change the
// joined text.
std::string letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

class RSAPublicKeyWrapperTest : public ::testing::Test {
 protected:
  // Deciphers every block with the default private key and joins the texts.
  std::optional<std::string> openWithDefault(const std::vector<uint8_t>& blocks, size_t blockSize = 128) {
    std::string text;
    // The total must be a multiple of blockSize, because each span takes a full block.
    for (size_t at = 0; at < blocks.size(); at += blockSize) {
      std::optional<std::string> piece =
          rsaWrapper_.decryptWithDefaultPrivateKey(std::span(blocks.data() + at, blockSize));
      // One failed block discards the whole text, so a partial result cannot pass for the
      // original.
      if (!piece) return std::nullopt;
      text += *piece;
    }
    return text;
  }

  // Declared first, so it is constructed before both wrappers and destroyed after them.
  kuile::test::TempHome home_;
  OpenSSLRSAWrapper rsaWrapper_;
  RSAPublicKeyWrapper wrapper_;
};

TEST_F(RSAPublicKeyWrapperTest, TextIsCutInto117CharacterBlocks) {
  // The lengths sit on the edges: 118 is 117 + 1, 250 is 117 + 117 + 16, and 351 fills exactly
  // three pieces.
  const std::vector<std::pair<size_t, size_t>> lengthToBlocks = {{1, 1}, {117, 1}, {118, 2}, {250, 3}, {351, 3}};
  for (const auto& [length, blocks] : lengthToBlocks) {
    SCOPED_TRACE(length);
    const std::string text = letters(length);
    const std::optional<std::vector<uint8_t>> sealed = wrapper_.encryptWithDefaultPubKey(text);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), blocks * 128);
    EXPECT_EQ(openWithDefault(*sealed), text);
  }
  // Empty text succeeds here with no blocks, whereas the call that takes a key refuses it.
  EXPECT_EQ(wrapper_.encryptWithDefaultPubKey(""), std::vector<uint8_t>{});
}

TEST_F(RSAPublicKeyWrapperTest, PeerKeyMustBeAnRsaKeyWithRoomForAPiece) {
  const RsaDefaultKeyPair& builtIn = RsaDefaultKeyPair::builtIn();
  // The built-in key is the peers' key: it works as a peer key too.
  const auto sealed = wrapper_.encryptWithPubKey(builtIn.publicKeyBase64, "hello peer");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(openWithDefault(*sealed), "hello peer");

  rsa::PKey small = rsa::generate(512);  // 64-byte blocks cannot hold a 117-character piece
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
  ASSERT_TRUE(small && ec);
  // Each row spoils one argument only. Cutting the 216-character key to 200 keeps whole base64
  // groups of four, so it is the key structure that is incomplete. The last row has a good key but
  // text outside ASCII.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "text"},
      {builtIn.publicKeyBase64, ""},
      {"AAAA", "text"},
      {builtIn.publicKeyBase64.substr(0, 200), "text"},
      {spkiBase64(small.get()), "text"},
      {spkiBase64(ec), "text"},
      {builtIn.publicKeyBase64, "caf\xC3\xA9"},
  };
  // The table already holds the key as text, so the key object is no longer needed.
  EVP_PKEY_free(ec);
  for (const auto& [key, text] : refused) {
    SCOPED_TRACE(key.substr(0, 16) + " / " + text);
    EXPECT_EQ(wrapper_.encryptWithPubKey(key, text), std::nullopt);
  }
}

}  // namespace
