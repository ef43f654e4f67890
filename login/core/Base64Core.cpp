/*
 * Holds the base64 arithmetic: encode turns 3 bytes into 4 characters, while DigitSink collects
 * 6-bit digits and emits 3 bytes per 4 digits. Both write through raw pointers without bounds
 * checks, so the caller sizes the buffer first.
 */
#include "login/core/Base64Core.h"

namespace sorvel::base64 {

void encode(std::span<const uint8_t> in, char* out) {
  const char* a = kStandardAlphabet;
  const size_t n = in.size();
  size_t o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[o++] = a[v >> 18];
    out[o++] = a[(v >> 12) & 63];
    out[o++] = a[(v >> 6) & 63];
    out[o++] = a[v & 63];
  }
  if (i < n) {
    const bool two = i + 1 < n;
    // Missing bytes count as zero bits: the lone byte 0x66 gives digits 25 and 32, hence "Zg==".
    const uint32_t v = uint32_t{in[i]} << 16 | (two ? uint32_t{in[i + 1]} << 8 : 0);
    out[o++] = a[v >> 18];
    out[o++] = a[(v >> 12) & 63];
    out[o++] = two ? a[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
}

int standardDigit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void DigitSink::add(int digit) {
  group_ = group_ << 6 | static_cast<uint32_t>(digit & 63);
  if (++digits_ % 4 == 0) {
    out_[produced_++] = static_cast<uint8_t>(group_ >> 16);
    out_[produced_++] = static_cast<uint8_t>(group_ >> 8);
    out_[produced_++] = static_cast<uint8_t>(group_);
    group_ = 0;
  }
}

// Call once, after the last add: a second call would append the tail again.
size_t DigitSink::finish() {
  if (digits_ % 4 == 2) {
    // Two digits hold 12 bits; the low 4 are filler and are dropped.
    out_[produced_++] = static_cast<uint8_t>(group_ >> 4);
  } else if (digits_ % 4 == 3) {
    out_[produced_++] = static_cast<uint8_t>(group_ >> 10);
    out_[produced_++] = static_cast<uint8_t>(group_ >> 2);
  }
  return produced_;
}

}  // namespace sorvel::base64
