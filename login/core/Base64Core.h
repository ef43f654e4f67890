#pragma once
// The one base64 encoder and decoder of the login library. The public forms (Base64's class
// methods, sorvel_base64_encode, the URL-alphabet decoder in SorvCrypt) differ only in their
// alphabet, their padding and wrapping, and which characters end or fail a text; the groups of
// three bytes and four digits are worked here.

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvel::base64 {

inline constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters of the standard encoding of `n` bytes, with "=" padding.
constexpr size_t encodedLength(size_t n) { return (n + 2) / 3 * 4; }
// Writes encodedLength(in.size()) characters to `out`.
void encode(std::span<const uint8_t> in, char* out);

// The value of a standard digit, -1 for any other character.
int standardDigit(unsigned char c);

// Gathers 6-bit digits into bytes at `out`, which has room for 3 bytes per 4 digits given. At the
// end, two or three digits left over make one or two bytes; a lone last digit carries less than a
// byte and is dropped.
class DigitSink {
 public:
  explicit DigitSink(uint8_t* out) : out_(out) {}
  void add(int digit);
  size_t digits() const { return digits_; }
  // The number of bytes written.
  size_t finish();

 private:
  uint8_t* out_;
  size_t produced_ = 0;
  size_t digits_ = 0;
  uint32_t group_ = 0;
};

}  // namespace sorvel::base64
