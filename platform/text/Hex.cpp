#include "platform/text/Hex.h"

namespace platform {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHex(std::string& out, uint8_t byte, HexCase letters) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 15]);
}

std::string hexString(std::span<const uint8_t> bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) appendHex(out, b, letters);
  return out;
}

std::string hexString(std::string_view bytes, HexCase letters) {
  return hexString(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), letters);
}

}  // namespace platform
