#pragma once
// The test side's own copy of the login cipher, written from the wire format alone and sharing no
// code with the library, so a fault on one side cannot hide behind the same fault on the other.
// Later the test login server enciphers its replies with it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kuile::test {

using TeaKey = std::array<uint8_t, 16>;
using TeaBlock = std::array<uint8_t, 8>;

// The published TEA reference routines, with the number of cycles as a parameter (the reference
// uses 32; the login protocol uses 16). `v` is two words, `k` four.
void teaReferenceEncipher(uint32_t* v, const uint32_t* k, unsigned cycles);
void teaReferenceDecipher(uint32_t* v, const uint32_t* k, unsigned cycles);

// One 8-byte block under a 16-byte key, words big-endian.
TeaBlock teaBlockEncrypt(const TeaBlock& in, const TeaKey& key, unsigned cycles = 16);
TeaBlock teaBlockDecrypt(const TeaBlock& in, const TeaKey& key, unsigned cycles = 16);

// The chained mode: header byte (random top 5 bits, pad count in the low 3), pad bytes, 2 salt
// bytes, data, 7 zeros, enciphered block by block with both the previous cipher block and the
// previous pre-cipher block fed forward. `randomBytes` gives the header, pad and salt bytes in that
// order; only the first 3 + pad count of the 10 are used.
std::vector<uint8_t> teaChainEncrypt(std::span<const uint8_t> plain, const TeaKey& key,
                                     std::span<const uint8_t, 10> randomBytes);
// The data, or none when the length is not a multiple of 8 of at least 16 or the trailer is not zero.
std::optional<std::vector<uint8_t>> teaChainDecrypt(std::span<const uint8_t> cipher, const TeaKey& key);

}  // namespace kuile::test
