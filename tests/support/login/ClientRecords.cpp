/*
 * Decodes the values of the client's login TLVs into plain structs. Each decode names its fields
 * in wire order on a Fields chain, which reads them through one RecordReader and remembers any
 * failure, and then hands the struct to result(). The order of calls in a chain is therefore the
 * wire layout itself, and swapping two calls changes what is read. A value is accepted only when
 * it fits that layout exactly; otherwise the caller gets nullopt and no half-filled struct.
 */
#include "tests/support/login/ClientRecords.h"

#include "tests/support/login/RecordCodec.h"

namespace kuile::test {

namespace {

// Reads fields in order; any missing field or a byte left over makes the whole decode none.
class Fields {
 public:
  explicit Fields(std::span<const uint8_t> value) : in_(value) {}
  Fields& u8(uint8_t& v) { return take(in_.u8(), v); }
  Fields& u16(uint16_t& v) { return take(in_.u16(), v); }
  Fields& u32(uint32_t& v) { return take(in_.u32(), v); }
  Fields& text(std::string& v) { return take(in_.string16(), v); }
  // Reads a 16-bit length and then that many bytes. A missing length stops here, since there is no
  // count to read with.
  Fields& bytes16(Bytes& v) {
    auto n = in_.u16();
    if (!n) {
      ok_ = false;
      return *this;
    }
    return take(in_.bytes(*n), v);
  }
  Fields& bytes(size_t n, Bytes& v) { return take(in_.bytes(n), v); }
  RecordReader& reader() { return in_; }
  // Rejects a value whose fields were all present but whose content is wrong, such as a nonzero
  // end marker.
  bool fail() {
    ok_ = false;
    return false;
  }
  // Bytes left over count as failure too, so a longer layout than the one expected is noticed.
  bool done() const { return ok_ && in_.left() == 0; }

 private:
  // Failure sticks: once a field is missing, later ones are not stored, even if the reader could
  // still supply them. That lets the decoders chain calls without checking each one. A field that
  // was not stored keeps the value it had before.
  template <class T, class U>
  Fields& take(std::optional<T> got, U& into) {
    if (!ok_ || !got) {
      ok_ = false;
    } else {
      into = std::move(*got);
    }
    return *this;
  }
  RecordReader in_;
  bool ok_ = true;
};

// Callers must pass std::move(r): with an lvalue, T would be deduced as a reference, which
// std::optional cannot hold. The struct is moved only after done() has agreed.
template <class T>
std::optional<T> result(const Fields& f, T&& r) {
  if (!f.done()) return std::nullopt;
  return std::move(r);
}

}  // namespace

std::optional<ClientTlv0x18> ClientTlv0x18::decode(std::span<const uint8_t> value) {
  ClientTlv0x18 r;
  Fields f(value);
  // The widths add up to 22 bytes, and any other size is refused. resvLen is read as a number
  // only: no reserved bytes are consumed after it, so a value that carries some is rejected.
  f.u16(r.pingVer).u32(r.ssoVer).u32(r.appId).u32(r.appClientVer).u32(r.uin).u16(r.redirectCount).u16(r.resvLen);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x100> ClientTlv0x100::decode(std::span<const uint8_t> value) {
  ClientTlv0x100 r;
  Fields f(value);
  // Also 22 bytes: one 16-bit field and five 32-bit ones.
  f.u16(r.dbBufVer).u32(r.ssoVer).u32(r.appId).u32(r.subAppId).u32(r.appClientVer).u32(r.getSig);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x107> ClientTlv0x107::decode(std::span<const uint8_t> value) {
  ClientTlv0x107 r;
  Fields f(value);
  f.u16(r.picType).u8(r.capType).u16(r.picSize).u8(r.picRetType);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x116> ClientTlv0x116::decode(std::span<const uint8_t> value) {
  ClientTlv0x116 r;
  Fields f(value);
  // Starts at 0 so that the loop does not run when the count itself is missing.
  uint8_t count = 0;
  f.u8(r.ver).u32(r.miscBitmap).u32(r.appSigBitmap).u8(count);
  // The value must hold 10 bytes plus 4 for each id, so a count of 2 needs 18. If ids run out,
  // zeros are pushed, but result() then discards the struct.
  for (uint8_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    f.u32(id);
    r.appIds.push_back(id);
  }
  return result(f, std::move(r));
}

std::optional<ClientTlv0x141> ClientTlv0x141::decode(std::span<const uint8_t> value) {
  ClientTlv0x141 r;
  Fields f(value);
  // As in 0x18, nothing is read after resvLen, so trailing reserved bytes make the decode fail.
  f.u16(r.dataVer).text(r.carrier).u16(r.netType).u16(r.resvLen);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x142> ClientTlv0x142::decode(std::span<const uint8_t> value) {
  ClientTlv0x142 r;
  Fields f(value);
  f.u16(r.idVer).text(r.identifier);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x147> ClientTlv0x147::decode(std::span<const uint8_t> value) {
  ClientTlv0x147 r;
  Fields f(value);
  f.u32(r.appVerId).text(r.appVer).text(r.appSig);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x185> ClientTlv0x185::decode(std::span<const uint8_t> value) {
  ClientTlv0x185 r;
  Fields f(value);
  f.u8(r.ver).u8(r.flag);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x8> ClientTlv0x8::decode(std::span<const uint8_t> value) {
  ClientTlv0x8 r;
  Fields f(value);
  f.u16(r.timeZoneVer).u32(r.localeId).u16(r.timeZoneOffsetMin);
  return result(f, std::move(r));
}

std::optional<ClientTlvByte> ClientTlvByte::decode(std::span<const uint8_t> value) {
  ClientTlvByte r;
  Fields f(value);
  // Exactly one byte; the word and double-word forms below likewise demand 2 and 4 bytes, so a
  // value of the wrong width is not silently cut or widened.
  f.u8(r.value);
  return result(f, std::move(r));
}

std::optional<ClientTlvWord> ClientTlvWord::decode(std::span<const uint8_t> value) {
  ClientTlvWord r;
  Fields f(value);
  f.u16(r.value);
  return result(f, std::move(r));
}

std::optional<ClientTlvDWord> ClientTlvDWord::decode(std::span<const uint8_t> value) {
  ClientTlvDWord r;
  Fields f(value);
  f.u32(r.value);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x16b> ClientTlv0x16b::decode(std::span<const uint8_t> value) {
  ClientTlv0x16b r;
  Fields f(value);
  uint16_t count = 0;
  f.u16(count);
  // A count larger than the strings present fails through the missing string, a smaller one
  // through the bytes left over.
  for (uint16_t i = 0; i < count; ++i) {
    std::string d;
    f.text(d);
    r.domains.push_back(std::move(d));
  }
  return result(f, std::move(r));
}

std::optional<ClientTlv0x177> ClientTlv0x177::decode(std::span<const uint8_t> value) {
  ClientTlv0x177 r;
  Fields f(value);
  f.u8(r.ver).u32(r.buildTime).text(r.buildVer);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x124> ClientTlv0x124::decode(std::span<const uint8_t> value) {
  ClientTlv0x124 r;
  Fields f(value);
  // The layout closes with a 16-bit zero. Starting at 1 keeps a marker that was not read from
  // looking like a valid one.
  uint16_t end = 1;
  f.text(r.os).text(r.osVer).u16(r.netInfo).text(r.netDetail).text(r.addr).u16(end);
  if (end != 0) f.fail();
  return result(f, std::move(r));
}

std::optional<ClientTlv0x128> ClientTlv0x128::decode(std::span<const uint8_t> value) {
  ClientTlv0x128 r;
  Fields f(value);
  uint16_t end = 1;
  // Nine fixed bytes (one 16-bit field, seven single bytes) come before the device type; the guid
  // carries its own length, and a zero marker ends the value.
  f.u16(r.ver).u8(r.newInstall).u8(r.readGuid).u8(r.guidChanged).u8(r.guidSource).u8(r.readFailFlag);
  f.u8(r.devChangeFlag).u8(r.resvFlag).text(r.deviceType).bytes16(r.guid).u16(end);
  if (end != 0) f.fail();
  return result(f, std::move(r));
}

std::optional<ClientTlv0x168> ClientTlv0x168::decode(std::span<const uint8_t> value) {
  ClientTlv0x168 r;
  Fields f(value);
  uint16_t count = 0;
  uint16_t size = 0;
  // One size serves all the guids, unlike the length before each bytes16 field: count 2 and size
  // 16 need 4 + 2 * 16 = 36 bytes in all.
  f.u16(count).u16(size);
  for (uint16_t i = 0; i < count; ++i) {
    Bytes g;
    f.bytes(size, g);
    r.guids.push_back(std::move(g));
  }
  return result(f, std::move(r));
}

std::optional<ClientTlv0x148> ClientTlv0x148::decode(std::span<const uint8_t> value) {
  ClientTlv0x148 r;
  Fields f(value);
  f.text(r.appName).u32(r.ssoVer).u32(r.appId).u32(r.subAppId).text(r.appVer).text(r.appSig);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x2> ClientTlv0x2::decode(std::span<const uint8_t> value) {
  ClientTlv0x2 r;
  Fields f(value);
  f.u16(r.picSigVer).text(r.code).bytes16(r.picTicket);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x123> ClientTlv0x123::decode(std::span<const uint8_t> value) {
  ClientTlv0x123 r;
  Fields f(value);
  uint16_t end = 1;
  // The order on the wire is g, n, y, x, each with its own 16-bit length. With the 4-byte time and
  // the end marker, the value takes at least 14 bytes.
  f.bytes16(r.g).bytes16(r.n).bytes16(r.y).bytes16(r.x).u32(r.calcTimeMs).u16(end);
  if (end != 0) f.fail();
  return result(f, std::move(r));
}

std::optional<ClientTlvText> ClientTlvText::decode(std::span<const uint8_t> value) {
  ClientTlvText r;
  Fields f(value);
  // The string must fill the whole value; anything after it makes the decode fail.
  f.text(r.text);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x127> ClientTlv0x127::decode(std::span<const uint8_t> value) {
  ClientTlv0x127 r;
  Fields f(value);
  f.u16(r.ver).text(r.code).bytes16(r.randData);
  return result(f, std::move(r));
}

std::optional<ClientTlv0x180> ClientTlv0x180::decode(std::span<const uint8_t> value) {
  ClientTlv0x180 r;
  Fields f(value);
  f.text(r.countryCode).text(r.phone);
  return result(f, std::move(r));
}

}  // namespace kuile::test
