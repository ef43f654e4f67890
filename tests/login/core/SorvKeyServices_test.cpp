/*
 * Checks how a 16-byte key is chosen and used for key blobs: the built-in key can be replaced and
 * restored, a blob key falls back to it when the given one is absent or short, and the default
 * service deciphers with the given key before trying the built-in one. The current key and the
 * installed service are shared by the whole process, so the fixture puts both back after each
 * test.
 */
#include "login/core/SorvKeyServices.h"

#include <gtest/gtest.h>

#include <string>

#include "login/core/SorvCrypt.h"

namespace sorvel {
namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

class SorvKeyServicesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Without this reset, a key set by one test would become the fallback key of the next.
    SorvBuiltInKey::setCurrent(std::nullopt);
    setSorvKeyServices(nullptr);
  }
};

TEST_F(SorvKeyServicesTest, BuiltInKeyIsASixteenCharacterSettingThatCanBeReplaced) {
  const SorvKeyBytes shipped = SorvBuiltInKey::builtIn();
  EXPECT_EQ(std::string(shipped.begin(), shipped.end()).size(), 16u);
  // 0x21 to 0x7E are the printable ASCII characters without the space.
  for (uint8_t c : shipped) EXPECT_TRUE(c >= 0x21 && c < 0x7F) << int{c};
  EXPECT_EQ(SorvBuiltInKey::current(), shipped);

  SorvKeyBytes other{};
  other.fill(0x5A);
  SorvBuiltInKey::setCurrent(other);
  EXPECT_EQ(SorvBuiltInKey::current(), other);
  SorvBuiltInKey::setCurrent(std::nullopt);
  EXPECT_EQ(SorvBuiltInKey::current(), shipped);
}

TEST_F(SorvKeyServicesTest, BlobKeyIsTheFirstSixteenBytesOrTheBuiltInKey) {
  // The bytes run from 1 to 20, so comparing with the start of this buffer shows that a longer key
  // is cut to its first 16 bytes.
  const auto long20 = bytes(20, 1);
  struct Case {
    SorvBytesArg key;
    bool builtIn;
  } cases[] = {
      {std::nullopt, true},
      {std::span<const uint8_t>(), true},
      {std::span(long20).first(10), true},
      {std::span(long20).first(15), true},
      {std::span(long20).first(16), false},
      {std::span<const uint8_t>(long20), false},
  };
  for (const auto& c : cases) {
    const SorvKeyBytes k = SorvBlobKey(c.key);
    if (c.builtIn) {
      EXPECT_EQ(k, SorvBuiltInKey::current()) << (c.key ? c.key->size() : 0);
    } else {
      EXPECT_TRUE(std::equal(k.begin(), k.end(), long20.begin())) << c.key->size();
    }
  }
}

TEST_F(SorvKeyServicesTest, BasicServiceTriesTheGivenKeyThenTheBuiltInKey) {
  auto services = sorvKeyServices();
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(services->sigVailidateBySigType(0x20), 0u);

  const auto plain = bytes(30, 0x40);
  const auto key = bytes(16, 0x90);
  const auto underKey = SorvelRuvoEncrypt(plain, SorvKey(std::span(key).first<16>()));
  const auto underBuiltIn = SorvelRuvoEncrypt(plain, SorvKey(SorvBuiltInKey::current()));

  // The marker byte shows that the plaintext is added after what the buffer already holds.
  std::vector<uint8_t> out{0xEE};
  ASSERT_TRUE(services->tryDecrypt(underKey, key, out));
  EXPECT_EQ(out.front(), 0xEE) << "appends";
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), plain);

  out.clear();
  EXPECT_TRUE(services->tryDecrypt(underBuiltIn, std::nullopt, out));
  EXPECT_EQ(out, plain);

  // A short key is skipped, not padded: the blob under its first bytes does not decipher.
  out.clear();
  EXPECT_FALSE(services->tryDecrypt(underKey, std::span(key).first(15), out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace sorvel
