/*
 * Appends big-endian numbers and byte runs to a growing buffer, and reads them back from a
 * borrowed view. All numbers pass through one routine on each side, so byte order is settled in
 * two places. The writer returns itself for chaining; the reader keeps a position that moves only
 * when a read succeeds. The viewed bytes must outlive the reader.
 */
#include "tests/support/login/RecordCodec.h"

namespace kuile::test {

// Highest byte first: 0x1234 with width 2 is shifted by 8 and then by 0, giving 12 34.
void RecordWriter::putBigEndian(uint64_t v, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
}

RecordWriter& RecordWriter::u8(uint8_t v) {
  putBigEndian(v, 1);
  return *this;
}
RecordWriter& RecordWriter::u16(uint16_t v) {
  putBigEndian(v, 2);
  return *this;
}
RecordWriter& RecordWriter::u32(uint32_t v) {
  putBigEndian(v, 4);
  return *this;
}
RecordWriter& RecordWriter::u64(uint64_t v) {
  putBigEndian(v, 8);
  return *this;
}
RecordWriter& RecordWriter::bytes(std::span<const uint8_t> v) {
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}
RecordWriter& RecordWriter::string16(std::string_view v) {
  // Only the low 16 bits of the size are written, so v must not exceed 65535 bytes.
  u16(static_cast<uint16_t>(v.size()));
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

std::optional<uint64_t> RecordReader::getBigEndian(int width) {
  // Checked before anything moves, so a failed read leaves the position as it was.
  if (left() < static_cast<size_t>(width)) return std::nullopt;
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | in_[pos_ + static_cast<size_t>(i)];
  pos_ += static_cast<size_t>(width);
  return v;
}

std::optional<uint8_t> RecordReader::u8() {
  auto v = getBigEndian(1);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}
std::optional<uint16_t> RecordReader::u16() {
  auto v = getBigEndian(2);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}
std::optional<uint32_t> RecordReader::u32() {
  auto v = getBigEndian(4);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}
std::optional<uint64_t> RecordReader::u64() { return getBigEndian(8); }

std::optional<std::vector<uint8_t>> RecordReader::bytes(size_t n) {
  if (left() < n) return std::nullopt;
  std::vector<uint8_t> v(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                         in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return v;
}

std::optional<std::string> RecordReader::string16() {
  // Remembered because u16() has already moved past the length when the text proves too short;
  // going back keeps a failed read from consuming anything.
  const size_t start = pos_;
  auto n = u16();
  if (!n || left() < *n) {
    pos_ = start;
    return std::nullopt;
  }
  std::string s(reinterpret_cast<const char*>(in_.data() + pos_), *n);
  pos_ += *n;
  return s;
}

}  // namespace kuile::test
