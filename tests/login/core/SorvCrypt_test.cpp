/*
 * Checks a block cipher, the chained and padded cipher built on it, MD5, the random text
 * generators and two Base64 codecs. Results are held against fixed vectors, an independent
 * test-side cipher or OpenSSL. The chained cipher draws random padding, so tests that compare
 * exact bytes pin the padding source for the life of a scoped object, while others leave it random
 * and look only at the round trip. Failure of the secure generator is simulated through a
 * process-wide switch that a fixture turns off again.
 */
#include "login/core/SorvCrypt.h"

#include "platform/crypto/SecureRandom.h"
#include "tests/support/login/TestCipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using kuile::test::TeaBlock;
using kuile::test::TeaKey;

// The loop condition adds to i instead of subtracting from the size, which would wrap round for an
// empty text. A last single digit is ignored.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The text must hold at least N bytes, because copy_n reads N of them without checking.
template <size_t N>
std::array<uint8_t, N> arrayFromHex(const std::string& hex) {
  std::array<uint8_t, N> a{};
  const auto v = fromHex(hex);
  std::copy_n(v.begin(), N, a.begin());
  return a;
}

// The generator is passed by reference so that each call goes on from the last one. With the fixed
// seeds used below, the same data comes up in every run.
std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

const TeaKey kKey = arrayFromHex<16>("0f1e2d3c4b5a69788796a5b4c3d2e1f0");

// Secure-generator failure is process-wide; never let it leak into the next test.
class WithRandomFailure : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, which a reset at the end of the test body
  // would not.
  void TearDown() override { platform::setSecureRandomFailureForTesting(false); }
};

TEST(TeaBlock, KnownAnswersAtSixteenCycles) {
  // The test side's reference routine, checked against the published 32-cycle vector first.
  EXPECT_EQ(kuile::test::teaBlockEncrypt(TeaBlock{}, TeaKey{}, 32), arrayFromHex<8>("41ea3a0a94baa940"));

  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"00000000000000000000000000000000", "0000000000000000", "a889f798182d8083"},
      {"000102030405060708090a0b0c0d0e0f", "0123456789abcdef", "9b38757c61d7741b"},
      {"ffffffffffffffffffffffffffffffff", "ffffffffffffffff", "b06c79416d10fe9f"},
      {"9e3779b901020304a5a5a5a55a5a5a5a", "deadbeef00000001", "58647789f8c89e2e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    const auto key = arrayFromHex<16>(c.key);
    const auto plain = arrayFromHex<8>(c.plain);
    const auto expected = arrayFromHex<8>(c.cipher);
    // The reference routine and the library must both give the listed answer, so an error in
    // either one shows by itself.
    EXPECT_EQ(kuile::test::teaBlockEncrypt(plain, key), expected);

    TeaBlock block{};
    sorvel::TeaEncryptECB(plain.data(), key.data(), block.data());
    EXPECT_EQ(block, expected);
    sorvel::TeaDecryptECB(block.data(), key.data(), block.data());  // in place
    EXPECT_EQ(block, plain);
  }
}

// Ten bytes are added to the plain text and the sum is rounded up to a multiple of 8. So 6 gives
// 16 with no padding, 7 gives 17 and needs 24, and 65536 gives 65546 and needs 65552.
TEST(RuvoCipher, LengthFollowsPadCount) {
  struct Case {
    size_t plain, cipher;
  } cases[] = {{0, 16}, {1, 16}, {6, 16}, {7, 24}, {14, 24}, {15, 32}, {65536, 65552}};
  for (const auto& c : cases) {
    EXPECT_EQ(sorvel::RuvoCipherLength(c.plain), c.cipher) << c.plain;
    EXPECT_EQ(sorvel::SorvelRuvoEncrypt(std::vector<uint8_t>(c.plain, 0x33), kKey).size(), c.cipher);
  }
}

// Every length 0..300, then lengths around the larger sizes the library enciphers.
std::vector<size_t> sampledLengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t big : {1024u, 4096u, 10230u, 16384u, 65536u}) {
    for (size_t d : {big - 1, big, big + 1}) lengths.push_back(d);
  }
  return lengths;
}

TEST(RuvoCipher, MatchesTestSideCipherByteForByteAndRoundTrips) {
  std::mt19937 rng(20240601);
  for (size_t n : sampledLengths()) {
    SCOPED_TRACE(n);
    const auto plain = randomBytes(rng, n);
    // Ten bytes are the most one message draws: 1 for the header, up to 7 of padding and 2 of
    // salt.
    const auto pinned = randomBytes(rng, 10);
    const auto expected = kuile::test::teaChainEncrypt(plain, kKey, std::span<const uint8_t, 10>(pinned.data(), 10));

    size_t drawn = 0;
    // The callback refers to locals of this pass. The pin is declared after them, so it is
    // destroyed first and never outlives what it reads.
    sorvel::ScopedRuvoPadSource pin([&](std::span<uint8_t> out) {
      drawn = out.size();
      std::copy_n(pinned.begin(), out.size(), out.begin());
    });
    const auto cipher = sorvel::SorvelRuvoEncrypt(plain, kKey);
    ASSERT_EQ(cipher, expected);
    // For 7 plain bytes the cipher text has 24, so 24 - 7 - 7 = 10 bytes are drawn; for none it is
    // 16 - 0 - 7 = 9.
    EXPECT_EQ(drawn, cipher.size() - n - 7);  // header, padding, salt

    ASSERT_EQ(sorvel::SorvelRuvoDecrypt(cipher, kKey), plain);
    ASSERT_EQ(kuile::test::teaChainDecrypt(cipher, kKey), plain);
  }
}

TEST(RuvoCipher, CStyleFormsMatchAndWorkInPlace) {
  std::mt19937 rng(7);
  const auto pinned = randomBytes(rng, 10);
  auto fill = [&](std::span<uint8_t> out) { std::copy_n(pinned.begin(), out.size(), out.begin()); };
  // With 6 bytes the text fills 16 exactly, and with 7 it spills into a third block with the
  // longest padding.
  for (size_t n : {0u, 5u, 6u, 7u, 100u}) {
    SCOPED_TRACE(n);
    const auto plain = randomBytes(rng, n);
    const auto expected = sorvel::SorvelRuvoEncrypt(plain, kKey, fill);
    EXPECT_EQ(expected, kuile::test::teaChainEncrypt(plain, kKey, std::span<const uint8_t, 10>(pinned.data(), 10)));

    sorvel::ScopedRuvoPadSource pin(fill);
    // Exact room, with the plain text already at the start of the buffer.
    std::vector<uint8_t> buf(expected.size());
    std::copy(plain.begin(), plain.end(), buf.begin());
    int32_t length = static_cast<int32_t>(buf.size());
    // Input and output are the same memory, while the result puts header, padding and salt ahead
    // of the text. The routine must therefore not overwrite plain bytes that it has yet to read.
    // The length goes in as room and comes out as the size used.
    ASSERT_EQ(sorvel::SorvelRuvoEncrypt(0, buf.data(), static_cast<int32_t>(n), kKey.data(), buf.data(), &length), 1);
    EXPECT_EQ(length, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(buf, expected);

    // The same variable is passed by value as the input size and by address as the room, then
    // receives the plain length.
    ASSERT_EQ(sorvel::SorvelRuvoDecrypt(0, buf.data(), length, kKey.data(), buf.data(), &length), 1);
    EXPECT_EQ(length, static_cast<int32_t>(n));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + length), plain);
  }
}

TEST(RuvoCipher, EncryptRefusesShortOutputRoom) {
  const std::vector<uint8_t> plain(7, 0x41);  // needs 24
  std::vector<uint8_t> out(23, 0xEE);
  int32_t length = 23;
  EXPECT_EQ(sorvel::SorvelRuvoEncrypt(0, plain.data(), 7, kKey.data(), out.data(), &length), 0);
  EXPECT_EQ(length, 23);
  EXPECT_EQ(out, std::vector<uint8_t>(23, 0xEE));
  // A negative room must count as too small, not turn into a huge unsigned number.
  length = -1;
  EXPECT_FALSE(sorvel::rvo_symmetry_encrypt2(plain.data(), 7, kKey.data(), out.data(), &length));
}

// The padding comes from a per-thread pool: enough messages to refill it several times, all
// different, all readable.
TEST(RuvoCipher, EncryptionsDifferAcrossPadRefillsAndAllDecrypt) {
  // A four-byte text draws 16 - 4 - 7 = 5 bytes of padding and the like, so 400 messages use 2000.
  // Key and text stay the same, so only these bytes can make the results differ.
  const std::vector<uint8_t> plain = {'s', 'a', 'm', 'e'};
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 400; ++i) {
    const auto cipher = sorvel::SorvelRuvoEncrypt(plain, kKey);
    ASSERT_EQ(sorvel::SorvelRuvoDecrypt(cipher, kKey), plain);
    seen.insert(cipher);
  }
  EXPECT_EQ(seen.size(), 400u);
}

TEST_F(WithRandomFailure, PaddingDoesNotNeedTheSecureGenerator) {
  platform::setSecureRandomFailureForTesting(true);
  // Each message draws 48 - 33 - 7 = 8 bytes, 1600 in all. Padding may come from elsewhere when
  // the secure generator fails; the secret generators tested further down must refuse instead.
  const std::vector<uint8_t> plain(33, 0x5C);
  // Past the pool's size, so it is refilled while the generator fails.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(sorvel::SorvelRuvoDecrypt(sorvel::SorvelRuvoEncrypt(plain, kKey), kKey), plain);
}

// A cipher text whose first block carries pad count 7 but is only 16 bytes long: 16 - 7 - 10 < 0.
std::vector<uint8_t> negativeLengthText() {
  TeaBlock first{};
  first[0] = 0x07;
  // The block is enciphered on its own, with nothing chained in, because it is the first one.
  // Deciphering therefore gives back the 07 that is read as the pad count.
  const TeaBlock c1 = kuile::test::teaBlockEncrypt(first, kKey);
  std::vector<uint8_t> text(c1.begin(), c1.end());
  text.resize(16, 0x11);
  return text;
}

TEST(RuvoCipher, RefusesDamagedOrShortTexts) {
  std::mt19937 rng(99);
  const auto plain = randomBytes(rng, 40);
  const auto good = sorvel::SorvelRuvoEncrypt(plain, kKey);
  const auto otherKey = arrayFromHex<16>("00112233445566778899aabbccddeeff");

  struct Case {
    std::string name;
    std::vector<uint8_t> text;
    TeaKey key;
  };
  std::vector<Case> cases = {
      {"empty", {}, kKey},
      {"8 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 8), kKey},
      {"20 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 20), kKey},
      {"not a multiple of 8", std::vector<uint8_t>(good.begin(), good.end() - 1), kKey},
      {"pad count longer than the text", negativeLengthText(), kKey},
      {"wrong key", good, otherKey},
  };
  // Every bit of the last block.
  for (size_t bit = 0; bit < 64; ++bit) {
    auto flipped = good;
    // The 40 plain bytes give a cipher text of 56, so bit 0 lands in byte 48 and bit 63 in byte
    // 55.
    flipped[good.size() - 8 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    cases.push_back({"bit " + std::to_string(bit) + " of last block", flipped, kKey});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(sorvel::SorvelRuvoDecrypt(c.text, c.key));
    // The C-style form on exact-size heap buffers, so that any stray read or write is caught.
    std::vector<uint8_t> in(c.text);
    // As much room as the cipher text itself, more than a plain text could need, so a refusal must
    // come from the text and not from the room.
    std::vector<uint8_t> out(in.size());
    int32_t length = static_cast<int32_t>(out.size());
    EXPECT_EQ(
        sorvel::SorvelRuvoDecrypt(0, in.data(), static_cast<int32_t>(in.size()), c.key.data(), out.data(), &length), 0);
    EXPECT_EQ(kuile::test::teaChainDecrypt(c.text, c.key), std::nullopt);
  }
}

TEST(RuvoCipher, DecryptRefusesOutputRoomBelowPlainLength) {
  const std::vector<uint8_t> plain(21, 0x77);
  auto cipher = sorvel::SorvelRuvoEncrypt(plain, kKey);
  std::vector<uint8_t> out(20, 0xEE);
  // Room is measured against the plain length, 21, not against the 32 bytes of cipher text. One
  // byte short is refused before anything is written.
  int32_t room = 20;
  EXPECT_FALSE(sorvel::rvo_symmetry_decrypt2(cipher.data(), static_cast<int32_t>(cipher.size()), kKey.data(),
                                             out.data(), &room));
  EXPECT_EQ(out, std::vector<uint8_t>(20, 0xEE));
  room = 21;
  out.resize(21);
  EXPECT_TRUE(sorvel::rvo_symmetry_decrypt2(cipher.data(), static_cast<int32_t>(cipher.size()), kKey.data(), out.data(),
                                            &room));
  EXPECT_EQ(room, 21);
  EXPECT_EQ(out, plain);
}

TEST(RuvoCipher, RandomTextsDecipherAsTheTestSideDoes) {
  std::mt19937 rng(5);
  // Random input is expected to be refused nearly always. The point is that both sides reach the
  // same verdict, an empty optional included, on 31 sizes with 20 texts each.
  for (size_t c = 16; c <= 256; c += 8) {
    for (int i = 0; i < 20; ++i) {
      const auto text = randomBytes(rng, c);
      EXPECT_EQ(sorvel::SorvelRuvoDecrypt(text, kKey), kuile::test::teaChainDecrypt(text, kKey));
    }
  }
}

TEST(Md5, BothFormsGiveTheDigest) {
  const std::string abc = "abc";
  const auto expected = fromHex("900150983cd24fb0d6963f7d28e17f72");
  uint8_t out[16];
  sorvel::SorvelMd5HashBuffer(out, reinterpret_cast<const uint8_t*>(abc.data()), 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), expected);
  const auto digest = sorvel::SorvelMd5HashBuffer(std::span(reinterpret_cast<const uint8_t*>(abc.data()), 3));
  EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), expected);
}

TEST_F(WithRandomFailure, SecretGeneratorsDrawFromTheSecureSourceOnly) {
  const auto a = sorvel::SorvRandStr(16), b = sorvel::SorvRandStr(16);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890";
  const auto passwd = sorvel::SorvRandPasswd(4096);
  ASSERT_TRUE(passwd);
  EXPECT_EQ(passwd->find_first_not_of(letters), std::string::npos);
  EXPECT_EQ(passwd->find('\0'), std::string::npos);

  const auto digits = sorvel::SorvRandIntStr(4096);
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->find_first_not_of("0123456789"), std::string::npos);
  // About 4096 / 10 = 410 of each digit are expected. A floor of 250 is far enough below that
  // chance will not trip it, yet a digit that is missing or rare will.
  for (char d = '0'; d <= '9'; ++d) EXPECT_GT(std::count(digits->begin(), digits->end(), d), 250) << d;

  platform::setSecureRandomFailureForTesting(true);
  EXPECT_EQ(sorvel::SorvRandStr(16), std::nullopt);
  EXPECT_EQ(sorvel::SorvRandPasswd(16), std::nullopt);
  EXPECT_EQ(sorvel::SorvRandIntStr(6), std::nullopt);
  uint8_t key[16];
  char text[6];
  // The buffer forms answer with null on failure and with the buffer itself on success. The key
  // array starts uninitialised, so the sixteen zeros found next were put there by the call.
  EXPECT_EQ(sorvel::SorvRandStr(key, 16), nullptr);
  EXPECT_EQ(std::count(key, key + 16, 0), 16);  // nothing half-made is left behind
  EXPECT_EQ(sorvel::SorvRandPasswd(text, 6), nullptr);
  EXPECT_EQ(sorvel::SorvRandIntStr(text, 6), nullptr);

  // A failure must not stick: the same calls work again as soon as the generator does.
  platform::setSecureRandomFailureForTesting(false);
  EXPECT_EQ(sorvel::SorvRandStr(key, 16), key);
  EXPECT_EQ(sorvel::SorvRandIntStr(text, 6), text);
}

TEST(Base64Encode, TableAndRoom) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}};
  for (const auto& c : cases) {
    const auto* in = reinterpret_cast<const uint8_t*>(c.in.data());
    EXPECT_EQ(sorvel::sorvel_base64_encode(std::span(in, c.in.size())), c.out);
    // Room must include the terminating zero, but the size reported back leaves it out: "a" needs
    // 5 and reports 4.
    std::vector<char> out(c.out.size() + 1, 'X');
    int32_t capacity = static_cast<int32_t>(out.size());
    EXPECT_EQ(sorvel::sorvel_base64_encode(in, static_cast<int32_t>(c.in.size()), out.data(), &capacity),
              static_cast<int32_t>(c.out.size()));
    EXPECT_EQ(capacity, static_cast<int32_t>(c.out.size()));
    EXPECT_STREQ(out.data(), c.out.c_str());
  }
  char out[4] = {'X', 'X', 'X', 'X'};
  int32_t capacity = 4;  // "YWJj" needs 5 with its zero
  EXPECT_EQ(sorvel::sorvel_base64_encode(reinterpret_cast<const uint8_t*>("abc"), 3, out, &capacity), 0);
  EXPECT_EQ(capacity, 0);
  EXPECT_EQ(std::string(out, 4), "XXXX");
}

TEST(Base64Encode, MatchesOpenSsl) {
  std::mt19937 rng(3);
  for (size_t n = 0; n < 200; ++n) {
    const auto data = randomBytes(rng, n);
    // Four characters for every three bytes begun, plus the zero that EVP_EncodeBlock appends and
    // does not count in its result.
    std::vector<unsigned char> ref(4 * ((n + 2) / 3) + 1);
    const int len = EVP_EncodeBlock(ref.data(), data.data(), static_cast<int>(n));
    EXPECT_EQ(sorvel::sorvel_base64_encode(data), std::string(ref.begin(), ref.begin() + len)) << n;
  }
}

TEST(Base64DecodeUrl, Table) {
  struct Case {
    std::string in;
    // No value means the text is refused; an empty string means it was accepted and held no bytes.
    // An underscore ends the text and is accepted here after two digits of a group, but refused
    // after one or none, so "YW_" gives "a" while "Y_" and "YWJj_" fail.
    std::optional<std::string> out;
  } cases[] = {
      {"YW_", "a"},
      {"Y_", std::nullopt},
      {"YWJj_", std::nullopt},
      {"_", std::nullopt},
      {"YWJjZA_", "abcd"},
      {"YWJjZ_", std::nullopt},
      {"YWJj", "abc"},
      {"YWJjZ", "abc"},                 // a lone digit at the end carries no byte
      {"Y+W/J=j", "abc"},               // "+", "/" and "=" are not of this alphabet
      {std::string("YW\0Jj", 5), "a"},  // a zero character ends the text
      {"YWJj_ignored", std::nullopt},
      {"", ""},
      {"-w", "\xff"},
      {"+w", ""},  // "+" skipped, one digit left: no byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = sorvel::sorvel_base64_decode_url(c.in);
    if (c.out) {
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.out);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // "*" is 62; a blank reads as "*".
  EXPECT_EQ(sorvel::sorvel_base64_decode_url("AA**"), (std::vector<uint8_t>{0x00, 0x0F, 0xBE}));
  // The digits 0, 0, 62, 62 join to the bits of 00 0F BE, and blanks in place of the stars must
  // give the same.
  EXPECT_EQ(sorvel::sorvel_base64_decode_url("AA  "), sorvel::sorvel_base64_decode_url("AA**"));
}

TEST(Base64DecodeUrl, CStyleRoomAndTerminator) {
  const std::string in = "YWJj";
  std::vector<uint8_t> out(5, 0xEE);
  int32_t capacity = 4;  // needs length + 1
  EXPECT_EQ(sorvel::sorvel_base64_decode_url(in.data(), 4, out.data(), &capacity), -1);
  capacity = 5;
  // Zero means success here, whereas the encoder returns a length. The capacity becomes 3, the
  // zero after the data is not counted, and the fifth byte stays untouched although it was within
  // the room.
  EXPECT_EQ(sorvel::sorvel_base64_decode_url(in.data(), 4, out.data(), &capacity), 0);
  EXPECT_EQ(capacity, 3);
  EXPECT_EQ(out, (std::vector<uint8_t>{'a', 'b', 'c', 0, 0xEE}));
}

}  // namespace
