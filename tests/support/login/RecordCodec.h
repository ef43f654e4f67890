#pragma once
// The test side's own big-endian record reader and writer (u8/u16/u32/u64, raw bytes and strings
// with a 16-bit length), written from the wire format and sharing no code with the library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kuile::test {

class RecordWriter {
 public:
  RecordWriter& u8(uint8_t v);
  RecordWriter& u16(uint16_t v);
  RecordWriter& u32(uint32_t v);
  RecordWriter& u64(uint64_t v);
  RecordWriter& bytes(std::span<const uint8_t> v);
  // A 16-bit length, then the bytes.
  RecordWriter& string16(std::string_view v);

  const std::vector<uint8_t>& data() const { return out_; }

 private:
  void putBigEndian(uint64_t v, int width);
  std::vector<uint8_t> out_;
};

// Every read returns none, and consumes nothing, when too few bytes are left.
class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> in) : in_(in) {}

  std::optional<uint8_t> u8();
  std::optional<uint16_t> u16();
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<std::vector<uint8_t>> bytes(size_t n);
  std::optional<std::string> string16();

  size_t left() const { return in_.size() - pos_; }

 private:
  std::optional<uint64_t> getBigEndian(int width);
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace kuile::test
