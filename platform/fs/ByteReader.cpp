/*
 * Writes and reads big-endian fields; reads consume one shared span, so they must follow the order
 * of writing, and the spans they return point into the caller's buffer.
 */
#include "platform/fs/ByteReader.h"

#include <algorithm>

namespace platform {

void putBigEndian(std::vector<uint8_t>& out, uint64_t value, int width) {
  // Higher bytes are dropped silently: 0x10203 at width 2 gives 02 03. A width above 8 would
  // overshift.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool ByteReader::take(size_t n, std::span<const uint8_t>* out) {
  if (n > rest_.size()) return false;
  *out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return true;
}

bool ByteReader::expect(std::span<const uint8_t> expected) {
  if (expected.size() > rest_.size() || !std::equal(expected.begin(), expected.end(), rest_.begin())) {
    return false;
  }
  rest_ = rest_.subspan(expected.size());
  return true;
}

bool ByteReader::bigEndian(int width, uint64_t* value) {
  if (width < 1 || width > 8 || static_cast<size_t>(width) > rest_.size()) return false;
  std::span<const uint8_t> s;
  // Cannot fail, since the width was checked against the bytes left.
  take(static_cast<size_t>(width), &s);
  *value = 0;
  for (uint8_t b : s) *value = (*value << 8) | b;
  return true;
}

bool ByteReader::lengthPrefixed(int lengthWidth, size_t maxLength, std::span<const uint8_t>* out) {
  const auto start = rest_;
  uint64_t n = 0;
  if (bigEndian(lengthWidth, &n) && n <= maxLength && take(static_cast<size_t>(n), out)) return true;
  // The length may already be consumed, so a failure puts the reader back before it.
  rest_ = start;
  return false;
}

bool ByteReader::lengthPrefixed(int lengthWidth, size_t maxLength, std::string* out) {
  std::span<const uint8_t> s;
  if (!lengthPrefixed(lengthWidth, maxLength, &s)) return false;
  out->assign(s.begin(), s.end());
  return true;
}

}  // namespace platform
