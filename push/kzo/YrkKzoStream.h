#pragma once
// Kzo: a tagged binary format. Each field is a head and the payload its type code announces; all numbers are
// big-endian. A head is one byte (tag << 4 | type) for tags below 15, else two bytes: 0xF0 | type, then the
// tag's low eight bits. Counts and lengths are integer fields with tag 0. There are no names and no overall
// length: the reader knows what each tag holds.

#include <cstddef>
#include <cstdint>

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
