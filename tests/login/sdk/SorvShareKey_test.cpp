// The share-key agreement: its key matches an independent derive with the server's private key,
// every failure writes nothing, and construction falls back to the configured pair.

#include "login/sdk/SorvShareKey.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/login/sdk/SdkFixture.h"

namespace sorvel::test {
namespace {

using kuile::test::TestEcdhKey;

TEST(SorvShareKeyTest, AgreedKeyEqualsTheServersDerive) {
  const auto server = TestEcdhKey::generate();
  uint8_t share[16];
  uint8_t pub[128];
  uint32_t len = sizeof pub;
  ASSERT_EQ(SorvAgreeShareKey(server.publicUncompressedHex(), share, pub, &len), 0);
  ASSERT_EQ(len, 25u);
  EXPECT_TRUE(pub[0] == 0x02 || pub[0] == 0x03);
  const auto expected = server.shareKey(std::span<const uint8_t>(pub, len));
  ASSERT_TRUE(expected);
  EXPECT_EQ(0, std::memcmp(expected->data(), share, 16));

  // A fresh key pair each time.
  uint8_t share2[16];
  uint8_t pub2[128];
  uint32_t len2 = sizeof pub2;
  ASSERT_EQ(SorvAgreeShareKey(server.publicUncompressedHex(), share2, pub2, &len2), 0);
  EXPECT_NE(0, std::memcmp(pub, pub2, 25));
}

TEST(SorvShareKeyTest, FailuresWriteNothing) {
  const std::string good = std::string(kuile::test::kTestLoginServerPublicKeyHex);
  std::string offCurve = good;
  offCurve[97] = offCurve[97] == '1' ? '2' : '1';  // y changed: no point of the curve
  struct Case {
    const char* name;
    std::string key;
    bool lenGiven;
    uint32_t room;
    int32_t code;
  } cases[] = {
      {"not a point", offCurve, true, 128, kShareKeyDeriveFailed},
      {"not hexadecimal", "zz", true, 128, kShareKeyDeriveFailed},
      {"empty", "", true, 128, kShareKeyDeriveFailed},
      {"no length", good, false, 128, kShareKeyMissingOutput},
      {"room too small", good, true, 24, kShareKeyBufferTooSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> share(16, 0xEE);
    std::vector<uint8_t> pub(c.room, 0xEE);  // exactly the room: ASan sees any overflow
    uint32_t len = c.room;
    EXPECT_EQ(SorvAgreeShareKey(c.key, share.data(), pub.data(), c.lenGiven ? &len : nullptr), c.code);
    EXPECT_EQ(share, std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(pub, std::vector<uint8_t>(c.room, 0xEE));
    EXPECT_EQ(len, c.room);
  }
}

// The readers the app asks before it hands a key over: a key of the right digits that is no point
// of the curve (the built-in key with its last digit changed) agrees nothing, and a fallback public
// key must be a compressed point.
TEST(SorvShareKeyTest, TheLibrarySaysWhichKeysItCanAgreeWith) {
  const std::string key = SorvEcdhSettings::builtIn().serverPublicKeyHex;
  EXPECT_TRUE(SorvServerKeyAgrees(key));
  EXPECT_TRUE(SorvServerKeyAgrees(TestEcdhKey::generate().publicUncompressedHex()));
  std::string offCurve = key;
  offCurve.back() = offCurve.back() == '2' ? '3' : '2';
  for (const std::string& bad : {offCurve, "04" + std::string(96, '0'), key.substr(0, 96), std::string(98, 'g')}) {
    EXPECT_FALSE(SorvServerKeyAgrees(bad)) << bad;
  }

  const std::string fallback = SorvEcdhSettings::builtIn().fallbackPublicKeyHex;
  EXPECT_TRUE(SorvCompressedPointHex(fallback));
  std::string otherParity = fallback;
  otherParity[1] = otherParity[1] == '2' ? '3' : '2';
  EXPECT_TRUE(SorvCompressedPointHex(otherParity));  // the same x, the other y
  for (const std::string& bad :
       {"02" + std::string(48, '0'), "04" + fallback.substr(2), fallback.substr(0, 48), key, std::string(50, 'g')}) {
    EXPECT_FALSE(SorvCompressedPointHex(bad)) << bad;
  }
}

TEST(SorvShareKeyTest, FallbackPairComesFromTheSettings) {
  auto [pub, share] = SorvFallbackEcdhPair();
  EXPECT_EQ(pub.size(), 25u);
  EXPECT_EQ(share.size(), 16u);
  auto settings = SorvEcdhSettings::builtIn();
  settings.fallbackShareKeyHex = "000102030405060708090A0B0C0D0E0F";
  SorvEcdhSettings::setCurrent(settings);
  EXPECT_EQ(SorvFallbackEcdhPair().second,
            (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  SorvEcdhSettings::setCurrent(std::nullopt);
  EXPECT_EQ(SorvFallbackEcdhPair().second, share);
}

// The server holding the built-in key derives the built-in fallback share key from the fallback
// public key, so a request sent under the fallback reads at that server.
TEST(SorvShareKeyTest, BuiltInFallbackPairAgreesWithTheBuiltInServerKey) {
  const auto& builtIn = SorvEcdhSettings::builtIn();
  ASSERT_EQ(builtIn.serverPublicKeyHex, kuile::test::kTestLoginServerPublicKeyHex);
  SorvEcdhSettings::setCurrent(std::nullopt);
  auto [pub, share] = SorvFallbackEcdhPair();
  const auto agreed = TestEcdhKey::testServerKey().shareKey(pub);
  ASSERT_TRUE(agreed);
  EXPECT_EQ(share, std::vector<uint8_t>(agreed->begin(), agreed->end()));
}

using ShareKeyConstruction = SdkTest;

TEST_F(ShareKeyConstruction, ConstructionStoresTheAgreedPairAndKeepsTheFirst) {
  auto first = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
  auto pub = sorvelPlatformInfo->ecdhCliPubKey();
  auto share = sorvelPlatformInfo->ecdhShareKey();
  ASSERT_TRUE(pub && share);
  EXPECT_EQ(sorvelPlatformInfo->dwEcdhSvrEnable(), 1u);
  const auto expected = TestEcdhKey::testServerKey().shareKey(*pub);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*share, std::vector<uint8_t>(expected->begin(), expected->end()));

  auto second = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
  EXPECT_EQ(sorvelPlatformInfo->ecdhCliPubKey(), pub);
  EXPECT_EQ(sorvelPlatformInfo->ecdhShareKey(), share);
}

TEST_F(ShareKeyConstruction, BadServerKeyGivesTheFallbackPair) {
  auto settings = SorvEcdhSettings::current();
  settings.serverPublicKeyHex = "04" + std::string(96, '0');
  SorvEcdhSettings::setCurrent(settings);
  auto sdk = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
  auto [pub, share] = SorvFallbackEcdhPair();
  EXPECT_EQ(sorvelPlatformInfo->ecdhCliPubKey(), pub);
  EXPECT_EQ(sorvelPlatformInfo->ecdhShareKey(), share);
  EXPECT_EQ(sorvelPlatformInfo->dwEcdhSvrEnable(), 1u);
}

}  // namespace
}  // namespace sorvel::test
