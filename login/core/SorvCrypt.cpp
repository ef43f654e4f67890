#include "login/core/SorvCrypt.h"

#include "login/core/Base64Core.h"

#include "platform/crypto/SecureRandom.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace sorvel {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9;
constexpr uint32_t kDecipherSum = 0xE3779B90;  // 16 * kDelta mod 2^32
constexpr int kCycles = 16;
constexpr size_t kBlock = 8;
constexpr size_t kTrailer = 7;

uint32_t load32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct Key {
  uint32_t k0, k1, k2, k3;
  explicit Key(const uint8_t* key) : k0(load32(key)), k1(load32(key + 4)), k2(load32(key + 8)), k3(load32(key + 12)) {}
};

// The 16 cycles unrolled: the sums become constants and each half-cycle is one dependent chain of
// shift, add, two xors and the final add (about 5 cycles), which is the limit of this round structure
// on a scalar core; the chaining around it adds no more than one xor per block.
#define SORV_TEA_UNROLL _Pragma("GCC unroll 16")

inline void encipher(uint32_t& y, uint32_t& z, const Key& k) {
  uint32_t sum = 0;
  SORV_TEA_UNROLL
  for (int i = 0; i < kCycles; ++i) {
    sum += kDelta;
    y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
  }
}

inline void decipher(uint32_t& y, uint32_t& z, const Key& k) {
  uint32_t sum = kDecipherSum;
  SORV_TEA_UNROLL
  for (int i = 0; i < kCycles; ++i) {
    z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    sum -= kDelta;
  }
}

size_t padCount(size_t n) { return (8 - (n + 10) % 8) % 8; }

// The process-wide pad source; null means the default. Guarded by a mutex only while a test has
// replaced it, so the common path is one atomic load.
std::mutex gPadMutex;
std::shared_ptr<const RuvoPadSource> gPad;
std::atomic<bool> gPadReplaced{false};

// Padding is drawn from a per-thread pool that the secure generator refills a block at a time: one
// generator call per few dozen messages instead of one per message. Padding and salt only need to
// vary between messages and are not secret; keys and secrets never come from this pool.
class PadPool {
 public:
  void take(std::span<uint8_t> out) {
    if (out.size() > sizeof bytes_) {
      fill(out);
      return;
    }
    if (sizeof bytes_ - used_ < out.size()) {
      fill(bytes_);
      used_ = 0;
    }
    std::memcpy(out.data(), bytes_ + used_, out.size());
    used_ += out.size();
  }

 private:
  static void fill(std::span<uint8_t> out) {
    if (platform::secureRandomBytes(out)) return;
    // Padding is not secret, so the shared C generator may stand in.
    for (uint8_t& b : out) b = static_cast<uint8_t>(std::rand() & 0xFF);
  }

  uint8_t bytes_[512];
  size_t used_ = sizeof bytes_;
};

void defaultPad(std::span<uint8_t> out) {
  thread_local PadPool pool;
  pool.take(out);
}

void drawPad(std::span<uint8_t> out) {
  if (gPadReplaced.load(std::memory_order_acquire)) {
    std::shared_ptr<const RuvoPadSource> source;
    {
      std::lock_guard lock(gPadMutex);
      source = gPad;
    }
    if (source && *source) {
      (*source)(out);
      return;
    }
  }
  defaultPad(out);
}

// Builds the padded message in `out` (exactly RuvoCipherLength(n) bytes) and enciphers it there.
void encryptInto(std::span<const uint8_t> plain, const uint8_t* key, const RuvoPadSource* pad, uint8_t* out) {
  const size_t n = plain.size();
  const size_t p = padCount(n);
  const size_t length = n + 10 + p;
  // The data moves first, so that a caller may encipher in place.
  if (n > 0) std::memmove(out + 3 + p, plain.data(), n);
  const std::span<uint8_t> filler(out, 3 + p);  // header, padding, salt
  if (pad && *pad) {
    (*pad)(filler);
  } else {
    drawPad(filler);
  }
  out[0] = static_cast<uint8_t>((out[0] & 0xF8) | p);
  std::memset(out + length - kTrailer, 0, kTrailer);

  const Key k(key);
  uint32_t prevCy = 0, prevCz = 0, prevXy = 0, prevXz = 0;
  for (size_t off = 0; off < length; off += kBlock) {
    uint32_t y = load32(out + off) ^ prevCy;
    uint32_t z = load32(out + off + 4) ^ prevCz;
    const uint32_t xy = y, xz = z;
    encipher(y, z, k);
    y ^= prevXy;
    z ^= prevXz;
    store32(out + off, y);
    store32(out + off + 4, z);
    prevCy = y;
    prevCz = z;
    prevXy = xy;
    prevXz = xz;
  }
}

// Deciphers into `out`, which holds `room` bytes. The plain length, or none. Every read stays
// inside `cipher` and every write inside the first n <= room bytes of `out`.
std::optional<size_t> decryptInto(std::span<const uint8_t> cipher, const uint8_t* key, uint8_t* out, size_t room) {
  const size_t c = cipher.size();
  if (c % kBlock != 0 || c < 2 * kBlock) return std::nullopt;
  const Key k(key);
  const uint8_t* in = cipher.data();

  // The previous cipher block is kept aside, so that `out` may be `cipher` itself.
  uint32_t prevCy = load32(in), prevCz = load32(in + 4);
  uint32_t xy = prevCy, xz = prevCz;
  decipher(xy, xz, k);
  const size_t p = (xy >> 24) & 7;
  if (c < p + 10) return std::nullopt;
  const size_t n = c - p - 10;
  if (n > room) return std::nullopt;

  const size_t plainStart = 3 + p;
  const size_t plainEnd = plainStart + n;  // == c - 7
  uint8_t trailer = 0;
  uint8_t message[kBlock];
  store32(message, xy);
  store32(message + 4, xz);
  // Bytes of one message block at `off`: header, padding and salt are dropped, the trailer is
  // checked, the data is copied out. Only the first two and the last two blocks hold anything but
  // data, so the middle takes the whole-block path.
  auto place = [&](size_t off) {
    if (off >= plainStart && off + kBlock <= plainEnd) {
      std::memcpy(out + (off - plainStart), message, kBlock);
      return;
    }
    for (size_t i = 0; i < kBlock; ++i) {
      const size_t pos = off + i;
      if (pos >= plainEnd) {
        trailer |= message[i];
      } else if (pos >= plainStart) {
        out[pos - plainStart] = message[i];
      }
    }
  };
  for (size_t off = 0;;) {
    place(off);
    off += kBlock;
    if (off >= c) break;
    const uint32_t cy = load32(in + off), cz = load32(in + off + 4);
    xy ^= cy;
    xz ^= cz;
    decipher(xy, xz, k);
    store32(message, xy ^ prevCy);
    store32(message + 4, xz ^ prevCz);
    prevCy = cy;
    prevCz = cz;
  }
  if (trailer != 0) {
    // A text that does not check leaves nothing readable behind.
    OPENSSL_cleanse(out, n);
    return std::nullopt;
  }
  return n;
}

constexpr char kPasswdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890";
constexpr char kDigitAlphabet[] = "1234567890";

bool fillPasswd(std::span<char> out) {
  auto bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size());
  if (!platform::secureRandomBytes(bytes)) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  for (char& c : out) {
    const size_t index = static_cast<uint8_t>(c) % 63;
    // Index 62 lies one past the alphabet; the servers' generator turns it into "1".
    c = index < 62 ? kPasswdAlphabet[index] : '1';
    if (c == '\0') c = '1';
  }
  return true;
}

bool fillDigits(std::span<char> out) {
  // Rejection keeps the ten digits equally likely (250 is the largest multiple of 10 <= 256).
  uint8_t batch[64];
  size_t used = sizeof batch;
  for (char& c : out) {
    for (;;) {
      if (used == sizeof batch) {
        if (!platform::secureRandomBytes(batch)) {
          OPENSSL_cleanse(batch, sizeof batch);
          OPENSSL_cleanse(out.data(), out.size());
          return false;
        }
        used = 0;
      }
      const uint8_t b = batch[used++];
      if (b < 250) {
        c = kDigitAlphabet[b % 10];
        break;
      }
    }
  }
  OPENSSL_cleanse(batch, sizeof batch);
  return true;
}

int urlDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '*' || c == ' ') return 62;
  if (c == '-') return 63;
  return -1;
}

// Decodes into `out`, which has room for at least in.size() bytes. The byte count, or none.
std::optional<size_t> decodeUrl(std::string_view in, uint8_t* out) {
  base64::DigitSink sink(out);
  for (char c : in) {
    if (c == '\0') break;
    if (c == '_') {
      if (sink.digits() % 4 <= 1) return std::nullopt;
      break;
    }
    if (const int d = urlDigit(c); d >= 0) sink.add(d);
  }
  return sink.finish();
}

}  // namespace

void TeaEncryptECB(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  uint32_t y = load32(in), z = load32(in + 4);
  encipher(y, z, Key(key));
  store32(out, y);
  store32(out + 4, z);
}

void TeaDecryptECB(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  uint32_t y = load32(in), z = load32(in + 4);
  decipher(y, z, Key(key));
  store32(out, y);
  store32(out + 4, z);
}

size_t RuvoCipherLength(size_t plainLength) { return plainLength + 10 + padCount(plainLength); }

ScopedRuvoPadSource::ScopedRuvoPadSource(RuvoPadSource source) {
  auto next = std::make_shared<const RuvoPadSource>(std::move(source));
  std::lock_guard lock(gPadMutex);
  previous_ = std::exchange(gPad, std::move(next));
  gPadReplaced.store(true, std::memory_order_release);
}

ScopedRuvoPadSource::~ScopedRuvoPadSource() {
  std::lock_guard lock(gPadMutex);
  gPad = std::move(previous_);
  gPadReplaced.store(gPad != nullptr, std::memory_order_release);
}

std::vector<uint8_t> SorvelRuvoEncrypt(std::span<const uint8_t> plain, SorvKey key) {
  std::vector<uint8_t> out(RuvoCipherLength(plain.size()));
  encryptInto(plain, key.data(), nullptr, out.data());
  return out;
}

std::vector<uint8_t> SorvelRuvoEncrypt(std::span<const uint8_t> plain, SorvKey key, const RuvoPadSource& pad) {
  std::vector<uint8_t> out(RuvoCipherLength(plain.size()));
  encryptInto(plain, key.data(), &pad, out.data());
  return out;
}

std::optional<std::vector<uint8_t>> SorvelRuvoDecrypt(std::span<const uint8_t> cipher, SorvKey key) {
  std::vector<uint8_t> out(cipher.size());
  const auto n = decryptInto(cipher, key.data(), out.data(), out.size());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

bool rvo_symmetry_encrypt2(const uint8_t* in, int32_t inLength, const uint8_t* key, uint8_t* out, int32_t* outLength) {
  if (!key || !out || !outLength || inLength < 0 || (inLength > 0 && !in)) return false;
  const size_t n = static_cast<size_t>(inLength);
  const size_t length = RuvoCipherLength(n);
  if (*outLength < 0 || static_cast<size_t>(*outLength) < length || length > INT32_MAX) return false;
  encryptInto(std::span<const uint8_t>(in, n), key, nullptr, out);
  *outLength = static_cast<int32_t>(length);
  return true;
}

bool rvo_symmetry_decrypt2(const uint8_t* in, int32_t inLength, const uint8_t* key, uint8_t* out, int32_t* outLength) {
  if (!in || !key || !out || !outLength || inLength < 0 || *outLength < 0) return false;
  const auto n = decryptInto(std::span<const uint8_t>(in, static_cast<size_t>(inLength)), key, out,
                             static_cast<size_t>(*outLength));
  if (!n) return false;
  *outLength = static_cast<int32_t>(*n);
  return true;
}

int SorvelRuvoEncrypt(uint16_t, const uint8_t* in, int32_t inLength, const uint8_t* key, uint8_t* out,
                      int32_t* outLength) {
  return rvo_symmetry_encrypt2(in, inLength, key, out, outLength) ? 1 : 0;
}

int SorvelRuvoDecrypt(uint16_t, const uint8_t* in, int32_t inLength, const uint8_t* key, uint8_t* out,
                      int32_t* outLength) {
  return rvo_symmetry_decrypt2(in, inLength, key, out, outLength) ? 1 : 0;
}

void SorvelMd5HashBuffer(uint8_t* out, const uint8_t* in, int32_t inLength) {
  if (!out) return;
  const size_t n = in && inLength > 0 ? static_cast<size_t>(inLength) : 0;
  const auto digest = platform::md5(std::span<const uint8_t>(in, n));
  std::memcpy(out, digest.data(), digest.size());
}

std::array<uint8_t, 16> SorvelMd5HashBuffer(std::span<const uint8_t> in) { return platform::md5(in); }

uint8_t* SorvRandStr(uint8_t* buffer, int32_t length) {
  if (!buffer || length < 0) return nullptr;
  const std::span<uint8_t> out(buffer, static_cast<size_t>(length));
  if (!platform::secureRandomBytes(out)) {
    OPENSSL_cleanse(buffer, out.size());
    return nullptr;
  }
  return buffer;
}

char* SorvRandPasswd(char* buffer, int32_t length) {
  if (!buffer || length < 0) return nullptr;
  return fillPasswd(std::span<char>(buffer, static_cast<size_t>(length))) ? buffer : nullptr;
}

char* SorvRandIntStr(char* buffer, int32_t length) {
  if (!buffer || length < 0) return nullptr;
  return fillDigits(std::span<char>(buffer, static_cast<size_t>(length))) ? buffer : nullptr;
}

std::optional<std::vector<uint8_t>> SorvRandStr(size_t length) {
  std::vector<uint8_t> out(length);
  if (!platform::secureRandomBytes(out)) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> SorvRandPasswd(size_t length) {
  std::string out(length, '\0');
  if (!fillPasswd(out)) return std::nullopt;
  return out;
}

std::optional<std::string> SorvRandIntStr(size_t length) {
  std::string out(length, '\0');
  if (!fillDigits(out)) return std::nullopt;
  return out;
}

int32_t sorvel_base64_encode(const uint8_t* in, int32_t inLength, char* out, int32_t* capacity) {
  if (!capacity) return 0;
  const size_t n = inLength > 0 ? static_cast<size_t>(inLength) : 0;
  const size_t need = base64::encodedLength(n) + 1;
  if (!out || inLength < 0 || (n > 0 && !in) || *capacity < 0 || static_cast<size_t>(*capacity) < need) {
    *capacity = 0;
    return 0;
  }
  base64::encode(std::span<const uint8_t>(in, n), out);
  out[need - 1] = '\0';
  *capacity = static_cast<int32_t>(need - 1);
  return *capacity;
}

std::string sorvel_base64_encode(std::span<const uint8_t> in) {
  std::string out(base64::encodedLength(in.size()), '\0');
  base64::encode(in, out.data());
  return out;
}

int sorvel_base64_decode_url(const char* in, int32_t inLength, uint8_t* out, int32_t* capacity) {
  if (!out || !capacity || inLength < 0 || (inLength > 0 && !in)) return -1;
  if (static_cast<int64_t>(*capacity) < int64_t{inLength} + 1) return -1;
  const auto n = decodeUrl(std::string_view(in, static_cast<size_t>(inLength)), out);
  if (!n) return -1;
  out[*n] = 0;
  *capacity = static_cast<int32_t>(*n);
  return 0;
}

std::optional<std::vector<uint8_t>> sorvel_base64_decode_url(std::string_view in) {
  std::vector<uint8_t> out(in.size());
  const auto n = decodeUrl(in, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

}  // namespace sorvel
