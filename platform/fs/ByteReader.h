#pragma once
// Reading and writing the big-endian fields of our own file formats. A ByteReader is a view that
// knows its end: every read checks the bytes left, advances only on success and returns false
// otherwise, so a damaged or hostile file cannot make a decoder read past it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Appends the low `width` bytes of `value`, most significant first.
void putBigEndian(std::vector<uint8_t>& out, uint64_t value, int width);

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  // The next `n` bytes.
  bool take(size_t n, std::span<const uint8_t>* out);
  // Succeeds only when the next bytes are exactly `expected` (a file's magic).
  bool expect(std::span<const uint8_t> expected);
  // An unsigned big-endian integer of `width` bytes (1 to 8).
  bool bigEndian(int width, uint64_t* value);
  // A length of `lengthWidth` bytes, then that many bytes; fails for a length above `maxLength`.
  bool lengthPrefixed(int lengthWidth, size_t maxLength, std::span<const uint8_t>* out);
  bool lengthPrefixed(int lengthWidth, size_t maxLength, std::string* out);

  bool atEnd() const { return rest_.empty(); }
  std::span<const uint8_t> rest() const { return rest_; }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace platform
