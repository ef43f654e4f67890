/*
 * Checks that the built-in key pair is consistent and that replacing the current pair reaches both
 * wrappers. The current pair is static state shared by everything in the process: setCurrent with
 * a pair replaces it, and nullopt brings the built-in one back.
 */
#include "login/core/RsaDefaultKeyPair.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "login/core/OpenSSLRSAWrapper.h"
#include "login/core/RSAPublicKeyWrapper.h"
#include "login/core/RsaRaw.h"
#include "tests/login/core/RsaTestSupport.h"
#include "tests/support/TempHome.h"

namespace {

using sorvel::RsaDefaultKeyPair;
using sorvel::test::spkiBase64;
namespace rsa = sorvel::rsa;

class RsaDefaultKeyPairTest : public ::testing::Test {
 protected:
  // The pair outlives the test that set it, so it is put back here even when an assertion ends a
  // test early.
  void TearDown() override { RsaDefaultKeyPair::setCurrent(std::nullopt); }
  kuile::test::TempHome home_;
};

TEST_F(RsaDefaultKeyPairTest, ShippedPairBelongsTogether) {
  const RsaDefaultKeyPair& builtIn = RsaDefaultKeyPair::builtIn();
  // 216 base64 characters stand for 162 bytes, the DER size of a 1024-bit public key with the
  // usual exponent 65537.
  EXPECT_EQ(builtIn.publicKeyBase64.size(), 216u);
  rsa::PKey key = rsa::fromPkcs1Pem(
      std::span(reinterpret_cast<const uint8_t*>(builtIn.privateKeyPem.data()), builtIn.privateKeyPem.size()), true);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
  EXPECT_TRUE(rsa::checkKey(key.get()));
  // The public text is derived again from the private key, which proves that the two shipped
  // halves match.
  EXPECT_EQ(spkiBase64(key.get()), builtIn.publicKeyBase64);
  EXPECT_EQ(RsaDefaultKeyPair::current().privateKeyPem, builtIn.privateKeyPem);
}

TEST_F(RsaDefaultKeyPairTest, BothWrappersUseThePairSetLast) {
  rsa::PKey other = rsa::generate(1024);
  RsaDefaultKeyPair::setCurrent(RsaDefaultKeyPair{*rsa::toPkcs1Pem(other.get(), true), spkiBase64(other.get())});
  sorvel::OpenSSLRSAWrapper owner;
  const auto sealed = sorvel::RSAPublicKeyWrapper().encryptWithDefaultPubKey("other pair");
  ASSERT_TRUE(sealed);
  // Opening the block with the other key directly shows which pair sealed it. The wrapper round
  // trip below would also succeed if both sides ignored setCurrent and kept the built-in pair.
  const std::optional<std::vector<uint8_t>> plain = rsa::rawBlock(other.get(), rsa::Operation::Private, *sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(rsa::asciiUpToZero(*plain), "other pair");
  EXPECT_EQ(owner.decryptWithDefaultPrivateKey(*sealed), "other pair");

  RsaDefaultKeyPair::setCurrent(std::nullopt);
  EXPECT_EQ(RsaDefaultKeyPair::current().publicKeyBase64, RsaDefaultKeyPair::builtIn().publicKeyBase64);
  // The same owner object opened this block before the reset, so it must look up the pair at each
  // call and not keep the one from its construction. Both nullopt and a different text satisfy the
  // check.
  EXPECT_NE(owner.decryptWithDefaultPrivateKey(*sealed), "other pair");
}

}  // namespace
