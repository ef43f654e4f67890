#pragma once
// Test payloads whose bytes count up from `first`, so a dropped, doubled or shifted byte shows.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kuile::test {

inline std::vector<uint8_t> countingBytes(std::size_t n, uint8_t first = 1) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

}  // namespace kuile::test
