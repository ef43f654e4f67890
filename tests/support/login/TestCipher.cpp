/*
 * Implements TEA in three layers: the word routines, single 8-byte blocks with big-endian
 * conversion around them, and a chained mode for messages of any length. The chained mode frames
 * the data with a header, padding, salt and a zero trailer, then runs each block through the block
 * layer while carrying two blocks of state forward. Decryption mirrors this and uses the trailer
 * to decide whether the result is a message at all. Both directions must agree on the framing, the
 * zero starting state and the cycle count.
 */
#include "tests/support/login/TestCipher.h"

#include <algorithm>

namespace kuile::test {
namespace {

// Reads exactly four bytes, the first becoming the highest: 12 34 56 78 (hex) gives 0x12345678.
// The caller must have all four in range.
uint32_t beWord(const uint8_t* b) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) w = (w << 8) | b[i];
  return w;
}

void putBeWord(uint8_t* b, uint32_t w) {
  // Runs from the last byte to the first because the low byte of w is peeled off first.
  for (int i = 3; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(w & 0xFF);
    w >>= 8;
  }
}

std::array<uint32_t, 4> keyWords(const TeaKey& key) {
  return {beWord(&key[0]), beWord(&key[4]), beWord(&key[8]), beWord(&key[12])};
}

TeaBlock xorBlocks(const TeaBlock& a, const TeaBlock& b) {
  TeaBlock r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = a[i] ^ b[i];
  return r;
}

}  // namespace

// Written as the reference gives it: `+` binds tighter than `^`.
void teaReferenceEncipher(uint32_t* v, const uint32_t* k, unsigned cycles) {
  uint32_t y = v[0], z = v[1], sum = 0, delta = 0x9E3779B9, n = cycles;
  while (n-- > 0) {
    // The sum grows before its first use, so cycle one already mixes in delta. The z line then
    // uses the y just changed, which fixes the order in which deciphering must undo them.
    sum += delta;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
  v[0] = y;
  v[1] = z;
}

void teaReferenceDecipher(uint32_t* v, const uint32_t* k, unsigned cycles) {
  uint32_t y = v[0], z = v[1], delta = 0x9E3779B9, n = cycles;
  // Starts from the sum that enciphering ended with, wrapping at 32 bits: for 16 cycles,
  // 0x9E3779B9 * 16 leaves 0xE3779B90.
  uint32_t sum = delta * cycles;
  while (n-- > 0) {
    // z is restored first, since it was mixed with the final y; only then is the old z available
    // to restore y.
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= delta;
  }
  v[0] = y;
  v[1] = z;
}

TeaBlock teaBlockEncrypt(const TeaBlock& in, const TeaKey& key, unsigned cycles) {
  uint32_t v[2] = {beWord(&in[0]), beWord(&in[4])};
  const auto k = keyWords(key);
  teaReferenceEncipher(v, k.data(), cycles);
  TeaBlock out{};
  putBeWord(&out[0], v[0]);
  putBeWord(&out[4], v[1]);
  return out;
}

TeaBlock teaBlockDecrypt(const TeaBlock& in, const TeaKey& key, unsigned cycles) {
  uint32_t v[2] = {beWord(&in[0]), beWord(&in[4])};
  const auto k = keyWords(key);
  teaReferenceDecipher(v, k.data(), cycles);
  TeaBlock out{};
  putBeWord(&out[0], v[0]);
  putBeWord(&out[4], v[1]);
  return out;
}

std::vector<uint8_t> teaChainEncrypt(std::span<const uint8_t> plain, const TeaKey& key,
                                     std::span<const uint8_t, 10> randomBytes) {
  // Smallest pad count that makes 1 + pad + 2 + data + 7 a multiple of 8.
  unsigned pad = 0;
  while ((plain.size() + 10 + pad) % 8 != 0) ++pad;

  std::vector<uint8_t> message;
  // Five data bytes give 15 + pad, so pad is 1 and the message is 16 bytes. Pad never exceeds 7,
  // so it fits the low three bits, and the loop below reads at most randomBytes[9].
  message.push_back(static_cast<uint8_t>((randomBytes[0] & ~7u) | pad));
  for (unsigned i = 0; i < pad + 2; ++i) message.push_back(randomBytes[1 + i]);
  message.insert(message.end(), plain.begin(), plain.end());
  message.insert(message.end(), 7, 0);

  std::vector<uint8_t> cipher;
  // Both chain blocks start as zeros, so the first block is enciphered without any mixing.
  TeaBlock prevCipher{}, prevPre{};
  for (size_t off = 0; off < message.size(); off += 8) {
    TeaBlock m{};
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(off), 8, m.begin());
    const TeaBlock pre = xorBlocks(m, prevCipher);
    const TeaBlock c = xorBlocks(teaBlockEncrypt(pre, key), prevPre);
    cipher.insert(cipher.end(), c.begin(), c.end());
    prevCipher = c;
    prevPre = pre;
  }
  return cipher;
}

std::optional<std::vector<uint8_t>> teaChainDecrypt(std::span<const uint8_t> cipher, const TeaKey& key) {
  // Header, salt and trailer alone take 10 bytes, which rounds up to 16, so nothing shorter can be
  // a message.
  if (cipher.size() < 16 || cipher.size() % 8 != 0) return std::nullopt;
  std::vector<uint8_t> message;
  TeaBlock prevCipher{}, prevPre{};
  for (size_t off = 0; off < cipher.size(); off += 8) {
    TeaBlock c{};
    std::copy_n(cipher.begin() + static_cast<std::ptrdiff_t>(off), 8, c.begin());
    // Undoes the steps of teaChainEncrypt in reverse: first the XOR with the previous pre-cipher
    // block, then the cipher, then the XOR with the previous cipher block.
    const TeaBlock pre = teaBlockDecrypt(xorBlocks(c, prevPre), key);
    const TeaBlock m = xorBlocks(pre, prevCipher);
    message.insert(message.end(), m.begin(), m.end());
    prevCipher = c;
    prevPre = pre;
  }
  const size_t pad = message[0] & 7;
  const size_t head = 1 + pad + 2;
  // In a 16-byte message, pad 6 leaves exactly no data and returns an empty vector, while pad 7
  // would need 17 bytes and returns none.
  if (message.size() < head + 7) return std::nullopt;
  // The seven zeros are the only sign of a wrong key or damaged cipher text, as the format carries
  // no separate checksum.
  for (size_t i = message.size() - 7; i < message.size(); ++i) {
    if (message[i] != 0) return std::nullopt;
  }
  return std::vector<uint8_t>(message.begin() + static_cast<std::ptrdiff_t>(head), message.end() - 7);
}

}  // namespace kuile::test
