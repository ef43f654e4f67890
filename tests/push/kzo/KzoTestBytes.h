#pragma once
// Hex text to bytes for the expectations of the Kzo tests ("01 2C" -> {0x01, 0x2C}).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Hex.h"

namespace yrk::test {

inline std::vector<uint8_t> hexBytes(std::string_view hex) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    const int v = platform::hexDigitValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string hexOf(const std::vector<uint8_t>& b) { return platform::hexString(b, platform::HexCase::Upper); }

}  // namespace yrk::test
