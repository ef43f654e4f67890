#pragma once
// Kzo: a tagged binary format. Each field is a head and the payload its type code announces; all numbers are
// big-endian. A head is one byte (tag << 4 | type) for tags below 15, else two bytes: 0xF0 | type, then the
// tag's low eight bits. Counts and lengths are integer fields with tag 0. There are no names and no overall
// length: the reader knows what each tag holds.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace yrk {

// Type codes of a head.
enum KzoType : uint8_t {
  kKzoInt1 = 0,
  kKzoInt2 = 1,
  kKzoInt4 = 2,
  kKzoInt8 = 3,
  kKzoFloat = 4,
  kKzoDouble = 5,
  kKzoString1 = 6,  // one-byte length
  kKzoString4 = 7,  // four-byte length
  kKzoMap = 8,
  kKzoList = 9,
  kKzoStructBegin = 10,
  kKzoStructEnd = 11,
  kKzoZero = 12,
  kKzoSimpleList = 13,  // byte block
};

// Big-endian loads and stores of 1, 2, 4 or 8 bytes, as single moves.
template <class U>
inline U kzoToBig(U v) {
  if constexpr (std::endian::native == std::endian::big || sizeof(U) == 1) return v;
  else if constexpr (sizeof(U) == 2) return __builtin_bswap16(v);
  else if constexpr (sizeof(U) == 4) return __builtin_bswap32(v);
  else return __builtin_bswap64(v);
}
template <class U>
inline U kzoLoadBig(const uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof(U));
  return kzoToBig(v);
}
template <class U>
inline uint8_t* kzoStoreBig(uint8_t* p, U v) {
  v = kzoToBig(v);
  std::memcpy(p, &v, sizeof(U));
  return p + sizeof(U);
}

// What both streams share: the bytes, their size (capacity for the writer, input length for the reader)
// and the cursor (bytes written so far, or the next byte to read).
class YrkKzoStream {
 public:
  size_t streamSize() const { return streamSize_; }
  size_t cursor() const { return cursor_; }

 protected:
  YrkKzoStream() = default;
  const uint8_t* streamBuffer_ = nullptr;
  size_t streamSize_ = 0;
  size_t cursor_ = 0;
};

}  // namespace yrk
