#pragma once
// The login library's cipher, digest, random and base64 helpers.
//
// The cipher is TEA with 16 cycles on big-endian words in a chained mode that the login servers
// speak bit for bit: a message of n bytes becomes L = n + 10 + p bytes (p = 0..7, L a multiple of
// 8): one header byte whose low 3 bits hold p, p padding bytes, 2 salt bytes, the data, 7 zeros.
// Header, padding and salt only need to vary between messages; they are not secret.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

using SorvKey = std::span<const uint8_t, 16>;

// One 8-byte block; `out` may be `in`.
void TeaEncryptECB(const uint8_t* in, const uint8_t* key, uint8_t* out);
void TeaDecryptECB(const uint8_t* in, const uint8_t* key, uint8_t* out);

// The cipher text length for `plainLength` bytes.
size_t RuvoCipherLength(size_t plainLength);

// Fills the header, padding and salt bytes of one encryption (3 + p bytes, in message order; the
// encoder keeps only the top 5 bits of the header byte).
using RuvoPadSource = std::function<void(std::span<uint8_t>)>;

// Replaces the process-wide pad source while it lives, so tests can pin cipher texts. The default
// source is a per-thread pool of bytes that the secure generator refills, with rand() as its
// fallback (padding is not secret).
class ScopedRuvoPadSource {
 public:
  explicit ScopedRuvoPadSource(RuvoPadSource source);
  ~ScopedRuvoPadSource();
  ScopedRuvoPadSource(const ScopedRuvoPadSource&) = delete;
  ScopedRuvoPadSource& operator=(const ScopedRuvoPadSource&) = delete;

 private:
  std::shared_ptr<const RuvoPadSource> previous_;
};

// Chained encryption: sizes its own output, cannot fail.
std::vector<uint8_t> SorvelRuvoEncrypt(std::span<const uint8_t> plain, SorvKey key);
std::vector<uint8_t> SorvelRuvoEncrypt(std::span<const uint8_t> plain, SorvKey key, const RuvoPadSource& pad);
// Chained decryption: the plain bytes, or none when the length is wrong or the zero trailer does
// not check (a damaged text or another key).
std::optional<std::vector<uint8_t>> SorvelRuvoDecrypt(std::span<const uint8_t> cipher, SorvKey key);

// C-style forms. *outLength holds the room in `out` on entry (the encryption needs
// RuvoCipherLength(n), at most n + 17); a short room fails and writes nothing. On success it
// receives the length written. Encrypt and decrypt return true / 1 on success.
bool rvo_symmetry_encrypt2(const uint8_t* in, int32_t inLength, const uint8_t* key, uint8_t* out, int32_t* outLength);
bool rvo_symmetry_decrypt2(const uint8_t* in, int32_t inLength, const uint8_t* key, uint8_t* out, int32_t* outLength);
// `unused` is kept for callers written against the servers' reference code; pass 0.
[[nodiscard]] int SorvelRuvoEncrypt(uint16_t unused, const uint8_t* in, int32_t inLength, const uint8_t* key,
                                    uint8_t* out, int32_t* outLength);
[[nodiscard]] int SorvelRuvoDecrypt(uint16_t unused, const uint8_t* in, int32_t inLength, const uint8_t* key,
                                    uint8_t* out, int32_t* outLength);

// MD5 of the input into 16 bytes.
void SorvelMd5HashBuffer(uint8_t* out, const uint8_t* in, int32_t inLength);
std::array<uint8_t, 16> SorvelMd5HashBuffer(std::span<const uint8_t> in);

// Random generators for secrets (keys, device passwords, made-up passwords and SMS texts). They
// draw only from the secure generator; when it fails they fail (nullptr / none), never falling
// back to a predictable source. The C-style forms return `buffer` on success.
uint8_t* SorvRandStr(uint8_t* buffer, int32_t length);  // raw bytes
char* SorvRandPasswd(char* buffer, int32_t length);     // letters and digits, never a zero byte
char* SorvRandIntStr(char* buffer, int32_t length);     // decimal digits
std::optional<std::vector<uint8_t>> SorvRandStr(size_t length);
std::optional<std::string> SorvRandPasswd(size_t length);
std::optional<std::string> SorvRandIntStr(size_t length);

// Standard base64 with "=" padding and a terminating zero. Needs room for 4 * ceil(n / 3) + 1;
// with less it stores 0 in *capacity and returns 0. Otherwise returns the characters written
// (without the zero) and stores that number in *capacity.
int32_t sorvel_base64_encode(const uint8_t* in, int32_t inLength, char* out, int32_t* capacity);
std::string sorvel_base64_encode(std::span<const uint8_t> in);

// The system's URL alphabet: A-Z a-z 0-9, "*" 62, "-" 63 (a blank reads as "*"); other characters
// are skipped; a zero character or "_" ends the text, and "_" after 0 or 1 digits (mod 4) fails.
// Needs room for inLength + 1 bytes. 0 with the byte count in *capacity (and a zero after the
// bytes), -1 on failure.
int sorvel_base64_decode_url(const char* in, int32_t inLength, uint8_t* out, int32_t* capacity);
std::optional<std::vector<uint8_t>> sorvel_base64_decode_url(std::string_view in);

}  // namespace sorvel
