/*
 * Builds the byte form of each record struct for the tests' login server. An encode writes the
 * value's fields into a RecordWriter in wire order and passes the result to tlvBytes with the tag,
 * which gives back the whole record. The order of the writer calls is the format itself, so
 * swapping two of them changes the record even when the field widths match. Counts are taken from
 * the containers while encoding and cast to the width of their field, so a test chooses contents
 * and the counts follow.
 */
#include "tests/support/login/ServerRecords.h"

#include <span>

#include "tests/support/login/RecordCodec.h"
#include "tests/support/login/TlvList.h"

namespace kuile::test {

namespace {

// Views the string's own storage without copying, so the string must outlive the span. The length
// comes from size(), which keeps zero bytes inside a text.
std::span<const uint8_t> asBytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Writes a 16-bit count and then the bytes; an empty value leaves just the count 0. The cast keeps
// the low 16 bits, so 65,536 bytes would go out under a count of 0.
RecordWriter& bytes16(RecordWriter& w, std::span<const uint8_t> v) {
  return w.u16(static_cast<uint16_t>(v.size())).bytes(v);
}

// The 8-bit counterpart of bytes16: texts up to 255 bytes get their true count, and 256 bytes
// would get 0.
RecordWriter& text8(RecordWriter& w, const std::string& v) {
  return w.u8(static_cast<uint8_t>(v.size())).bytes(asBytes(v));
}

// Must come after the last field is written, since it takes what the writer holds at that moment
// as the value.
Bytes record(uint16_t tag, const RecordWriter& value) { return tlvBytes(tag, value.data()); }

}  // namespace

Bytes ServerTlv0x146::encode() const {
  RecordWriter w;
  w.u16(errorVer).u16(errorCode).string16(title).string16(message).u16(infoType).string16(info);
  return record(0x146, w);
}

Bytes ServerTlv0xa::encode() const {
  RecordWriter w;
  w.u16(errorVer).u16(errorCode).string16(info);
  return record(0xa, w);
}

Bytes ServerTlv0x105::encode() const {
  RecordWriter w;
  bytes16(w, picTicket);
  bytes16(w, picture);
  return record(0x105, w);
}

// Three count widths meet here: 32 bits for the entries, 8 for a key and 32 for a value. One entry
// "ab" with value "xyz" takes 4 + (1 + 2) + (4 + 3) = 14 bytes.
Bytes ServerTlv0x165::encode() const {
  RecordWriter w;
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const auto& [key, value] : entries) {
    text8(w, key);
    w.u32(static_cast<uint32_t>(value.size())).bytes(asBytes(value));
  }
  return record(0x165, w);
}

Bytes ServerTlv0x122::encode() const {
  RecordWriter w;
  bytes16(w, g);
  bytes16(w, n);
  bytes16(w, y);
  bytes16(w, s);
  bytes16(w, reserved);
  return record(0x122, w);
}

Bytes ServerTlv0x149::encode() const {
  RecordWriter w;
  w.u16(tipsType).string16(title).string16(content).string16(otherInfo);
  return record(0x149, w);
}

Bytes ServerTlv0x186::encode() const {
  RecordWriter w;
  w.u8(ver).u8(flag);
  return record(0x186, w);
}

Bytes ServerTlv0x150::encode() const {
  RecordWriter w;
  // The cast keeps the bit pattern of the signed field, so -1 goes out as 0xFF.
  w.u32(dayBitmap).u8(static_cast<uint8_t>(wifiOnly));
  return record(0x150, w);
}

// The tag comes from the struct, because one layout serves two record types.
Bytes ServerTlvClock::encode() const {
  RecordWriter w;
  w.u16(dataVer).u32(serverTime).u32(clientIp).u16(clientPort);
  bytes16(w, reserved);
  return record(tag, w);
}

Bytes ServerTlv0x138::encode() const {
  RecordWriter w;
  w.u32(static_cast<uint32_t>(entries.size()));
  // Entries have a fixed size of 2 + 4 + 4 = 10 bytes, so two of them make a value of 4 + 20 = 24
  // bytes.
  for (const Entry& e : entries) w.u16(e.sigType).u32(e.validity).u32(e.unused);
  return record(0x138, w);
}

Bytes ServerTlv0x173::encode() const {
  RecordWriter w;
  // A set countByte replaces the real count but not the loop below: with countByte 5 and two
  // entries, the record says 5 and carries two.
  w.u8(ver).u8(countByte.value_or(static_cast<uint8_t>(entries.size())));
  for (const Entry& e : entries) w.u8(e.type).string16(e.host).u16(e.port);
  return record(0x173, w);
}

Bytes ServerTlv0x140::encode() const {
  RecordWriter w;
  w.u16(dataVer).string16(host).u16(port);
  bytes16(w, reserved);
  return record(0x140, w);
}

Bytes ServerTlv0x178::encode() const {
  RecordWriter w;
  w.string16(countryCode).string16(phone).u32(phoneStatus).u16(availMsgCnt).u16(timeLimit);
  return record(0x178, w);
}

Bytes ServerTlv0x179::encode() const {
  RecordWriter w;
  w.string16(url);
  return record(0x179, w);
}

Bytes ServerTlv0x17b::encode() const {
  RecordWriter w;
  w.u16(availMsgCnt).u16(timeLimit);
  return record(0x17b, w);
}

Bytes ServerTlv0x17d::encode() const {
  RecordWriter w;
  w.u16(guideType).string16(guideMsg).u16(guideInfoType).string16(guideInfo);
  return record(0x17d, w);
}

Bytes ServerTlv0x182::encode() const {
  RecordWriter w;
  w.u8(ver).u16(msgCnt).u16(timeOut);
  return record(0x182, w);
}

Bytes ServerTlv0x126::encode() const {
  RecordWriter w;
  w.u16(ver);
  bytes16(w, randData);
  return record(0x126, w);
}

Bytes ServerTlv0x129::encode() const {
  RecordWriter w;
  w.u32(timeout).u32(holdTime).string16(phone);
  return record(0x129, w);
}

Bytes ServerTlv0x11d::encode() const {
  RecordWriter w;
  // With no count before the key, the place of the next field depends on the key's size: a 16-byte
  // key puts the count of sig at offset 4 + 16 = 20, and a shorter key moves it forward.
  w.u32(appId).bytes(sigKey);
  bytes16(w, sig);
  return record(0x11d, w);
}

Bytes ServerTlv0x11f::encode() const {
  RecordWriter w;
  w.u32(exchangeTime).u32(priority).u16(unused);
  return record(0x11f, w);
}

Bytes ServerTlv0x11a::encode() const {
  RecordWriter w;
  w.u16(faceId).u8(age).u8(gender);
  text8(w, nickName);
  return record(0x11a, w);
}

Bytes ServerTlv0x113::encode() const {
  RecordWriter w;
  w.u32(uin).u16(nameTag).string16(name);
  return record(0x113, w);
}

Bytes ServerTlv0x118::encode() const {
  RecordWriter w;
  w.u32(flag);
  text8(w, name);
  return record(0x118, w);
}

Bytes ServerTlv0x132::encode() const {
  RecordWriter w;
  bytes16(w, accessToken);
  w.u32(expireTime);
  bytes16(w, openId);
  return record(0x132, w);
}

Bytes ServerTlv0x125::encode() const {
  RecordWriter w;
  bytes16(w, openId);
  bytes16(w, key);
  return record(0x125, w);
}

Bytes ServerTlv0x167::encode() const {
  RecordWriter w;
  w.u8(imgType).u8(imgFormat).string16(url);
  return record(0x167, w);
}

Bytes ServerTlv0x16c::encode() const {
  RecordWriter w;
  w.u16(static_cast<uint16_t>(entries.size()));
  for (const auto& [domain, key] : entries) {
    w.string16(domain);
    bytes16(w, key);
  }
  return record(0x16c, w);
}

// The record's length covers the cipher text, not the inner list: 20 bytes of plainList need 2 pad
// bytes and become 1 + 2 + 2 + 20 + 7 = 32. The random bytes are a field of the struct, so
// encoding the same struct twice gives the same record.
Bytes ServerTlvEnciphered::encode() const {
  return tlvBytes(tag, teaChainEncrypt(plainList, key, std::span<const uint8_t, 10>(randomBytes)));
}

Bytes ServerTlvRaw::encode() const { return tlvBytes(tag, value); }

}  // namespace kuile::test
