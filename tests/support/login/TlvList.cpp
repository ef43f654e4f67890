/*
 * Reads and writes tag-length-value records; one-record reading goes through the list reader, so
 * both reject a truncated record alike.
 */
#include "tests/support/login/TlvList.h"

#include "tests/support/login/RecordCodec.h"

namespace kuile::test {

std::optional<std::vector<RawTlv>> readTlvList(std::span<const uint8_t> list) {
  RecordReader in(list);
  std::vector<RawTlv> out;
  // An empty list gives an empty vector, not none. One to three bytes left over cannot hold a
  // head, so they reject the whole list.
  while (in.left() > 0) {
    auto tag = in.u16();
    auto length = in.u16();
    if (!tag || !length) return std::nullopt;
    auto value = in.bytes(*length);
    if (!value) return std::nullopt;
    out.push_back({*tag, std::move(*value)});
  }
  return out;
}

std::optional<RawTlv> readOneTlv(std::span<const uint8_t> bytes) {
  auto list = readTlvList(bytes);
  if (!list || list->size() != 1) return std::nullopt;
  return std::move(list->front());
}

std::vector<uint8_t> tlvBytes(uint16_t tag, std::span<const uint8_t> value) {
  RecordWriter w;
  w.u16(tag).u16(static_cast<uint16_t>(value.size())).bytes(value);
  return w.data();
}

// The record must hold at least its four head bytes. Value length 0x00FE with 3 extra bytes
// becomes 0x0101, so the carry reaches out[2].
std::vector<uint8_t> withExtraValueBytes(std::span<const uint8_t> record, std::span<const uint8_t> extra) {
  std::vector<uint8_t> out(record.begin(), record.end());
  out.insert(out.end(), extra.begin(), extra.end());
  const size_t length = (size_t{out[2]} << 8 | out[3]) + extra.size();
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  return out;
}

}  // namespace kuile::test
