#pragma once
// The test side's view of tag-length-value lists (16-bit tag, 16-bit length, value; big-endian),
// written from the wire format and sharing no code with the library.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kuile::test {

struct RawTlv {
  uint16_t tag = 0;
  std::vector<uint8_t> value;
};

// Every record of `list`, or none when a record's head or value runs past the end.
std::optional<std::vector<RawTlv>> readTlvList(std::span<const uint8_t> list);
// The one record that `bytes` holds exactly, or none.
std::optional<RawTlv> readOneTlv(std::span<const uint8_t> bytes);

// Tag, length, value.
std::vector<uint8_t> tlvBytes(uint16_t tag, std::span<const uint8_t> value);
// The record with `extra` added at the end of its value and its length raised to match.
std::vector<uint8_t> withExtraValueBytes(std::span<const uint8_t> record, std::span<const uint8_t> extra);

}  // namespace kuile::test
