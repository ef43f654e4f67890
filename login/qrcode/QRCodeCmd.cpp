/*
 * Builds and parses the binary packages of the QR code commands. A command's fields go into a body
 * writer, and encodeFrame puts the start byte, the two heads and the end byte around them. A reply
 * is read front to back: decodePrologue or decodeAccountPrologue first, then the command's own
 * fields, then decodeEnd. The read helpers move the caller's span past what they took, so each
 * step starts where the last one ended.
 */
#include "login/qrcode/QRCodeCmd.h"

#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvLog.h"

namespace sorvel {

// --- QRCodeBodyWriter ---

void QRCodeBodyWriter::u16(uint32_t v) {
  // High byte first. Bits above the low 16 are dropped, which u32 relies on: 0x01020304 goes out
  // as 01 02, then 03 04.
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void QRCodeBodyWriter::u32(uint32_t v) {
  u16(v >> 16);
  u16(v);
}

void QRCodeBodyWriter::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  u32(static_cast<uint32_t>(v));
}

void QRCodeBodyWriter::bytes16(std::span<const uint8_t> v) {
  if (v.size() > 0xFFFF) {
    // Nothing is written, not even a length; the cleared flag makes encodeFrame refuse the whole
    // body.
    ok_ = false;
    return;
  }
  u16(static_cast<uint32_t>(v.size()));
  raw(v);
}

void QRCodeBodyWriter::bytes16(const std::optional<std::vector<uint8_t>>& v) {
  if (v) {
    bytes16(std::span<const uint8_t>(*v));
  } else {
    // An absent value looks the same as an empty one on the wire: a zero length and no bytes.
    u16(0);
  }
}

void QRCodeBodyWriter::text16(const std::optional<std::string>& v) {
  if (v) {
    bytes16(std::span(reinterpret_cast<const uint8_t*>(v->data()), v->size()));
  } else {
    u16(0);
  }
}

void QRCodeBodyWriter::count16(std::size_t n) {
  // A count of 65536 is written as 0, but the cleared flag keeps encodeFrame from framing that
  // body.
  if (n > 0xFFFF) ok_ = false;
  u16(static_cast<uint32_t>(n));
}

// --- Reads ---

namespace qrread {

bool u8(std::span<const uint8_t>& in, uint8_t& v) { return GetChar(in, v) == 0; }
bool u16(std::span<const uint8_t>& in, uint16_t& v) { return Swq_GetWord(in, v) == 0; }
bool u32(std::span<const uint8_t>& in, uint32_t& v) { return Swq_GetDWord(in, v) == 0; }
bool u64(std::span<const uint8_t>& in, uint64_t& v) { return GetDDWord(in, v) == 0; }

// Moves the input only when the length and all its bytes are there: a length of 3 followed by four
// bytes gives a view of three and leaves one. The view points into the input buffer and copies
// nothing, so it must not outlive it.
bool view16(std::span<const uint8_t>& in, std::span<const uint8_t>& v) {
  std::span<const uint8_t> at = in;
  uint16_t n = 0;
  if (!u16(at, n) || at.size() < n) return false;
  v = at.first(n);
  in = at.subspan(n);
  return true;
}

bool utf8Text16(std::span<const uint8_t>& in, std::optional<std::string>& v) {
  std::span<const uint8_t> bytes;
  if (!view16(in, bytes)) return false;
  v = SorvUtf8Text(bytes);
  return true;
}

}  // namespace qrread

// --- QRCodeCmd ---

int QRCodeCmd::encodeQRCodeDBPkgHead(std::vector<uint8_t>& out) const {
  // The order and widths here are the wire format and must match decodeQRCodeDBPkgHead. They add
  // up to 28 bytes; the other head takes 14.
  QRCodeBodyWriter w;
  const QRCodeDBPkgHead& h = stDBPkgHead;
  w.u16(h.wPkgLen);
  w.u16(h.wCommand);
  w.u16(h.wServerId);
  w.u32(h.dwClientIP);
  w.u16(h.wClientPort);
  w.u32(h.dwConnIP);
  w.u16(h.wConnPort);
  w.u32(h.dwInterfaceIP);
  w.u16(h.wInterfacePort);
  w.u8(h.cProcessSeq);
  w.u8(h.cDbID);
  w.u16(h.wPad);
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  return 0;
}

int QRCodeCmd::encodeQRCodeCldPkgHead(std::vector<uint8_t>& out) const {
  QRCodeBodyWriter w;
  w.u16(stCldPkgHead.wVersion);
  w.u32(stCldPkgHead.dwSeq);
  w.u64(stCldPkgHead.ddwUin);
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  return 0;
}

int QRCodeCmd::decodeQRCodeDBPkgHead(std::span<const uint8_t>& in) {
  std::span<const uint8_t> at = in;
  // Read into a local, so a short input leaves both stDBPkgHead and the caller's span as they
  // were.
  QRCodeDBPkgHead h;
  const bool ok = qrread::u16(at, h.wPkgLen) && qrread::u16(at, h.wCommand) && qrread::u16(at, h.wServerId) &&
                  qrread::u32(at, h.dwClientIP) && qrread::u16(at, h.wClientPort) && qrread::u32(at, h.dwConnIP) &&
                  qrread::u16(at, h.wConnPort) && qrread::u32(at, h.dwInterfaceIP) &&
                  qrread::u16(at, h.wInterfacePort) && qrread::u8(at, h.cProcessSeq) && qrread::u8(at, h.cDbID) &&
                  qrread::u16(at, h.wPad);
  if (!ok) return -1;
  stDBPkgHead = h;
  in = at;
  return 0;
}

int QRCodeCmd::decodeQRCodeCldPkgHead(std::span<const uint8_t>& in) {
  std::span<const uint8_t> at = in;
  QRCodeCldPkgHead h;
  if (!qrread::u16(at, h.wVersion) || !qrread::u32(at, h.dwSeq) || !qrread::u64(at, h.ddwUin)) return -1;
  stCldPkgHead = h;
  in = at;
  return 0;
}

int QRCodeCmd::encode(std::vector<uint8_t>&) const { return 0; }

int QRCodeCmd::decode(std::span<const uint8_t>&) { return 0; }

int QRCodeCmd::encodeFrame(QRCodeBodyWriter& body, std::vector<uint8_t>& out) const {
  if (!body.ok()) return -1;
  // The length stands in the head, ahead of the body, so the body has to be complete by now. Both
  // checks come before the first write, so a refused package leaves out unchanged.
  const std::size_t total = body.bytes().size() + kFrameBytes;
  // The length field is 16 bits: a longer package would go out with a wrapped length.
  if (total > kMaxPackage) {
    SORV_LOG(1, "package too long: %zu", total);
    return -1;
  }
  // Only a copy gets the length, since this method is const and the command's own head must stay
  // as it is.
  QRCodeCmd framed = *this;
  framed.SetPkgLen(static_cast<uint16_t>(total));
  out.reserve(out.size() + total);
  out.push_back(cStx);
  (void)framed.encodeQRCodeDBPkgHead(out);
  (void)framed.encodeQRCodeCldPkgHead(out);
  out.insert(out.end(), body.bytes().begin(), body.bytes().end());
  out.push_back(cEtx);
  return 0;
}

int QRCodeCmd::decodePrologue(std::span<const uint8_t>& in) {
  // Taken before the first read, because the length field counts the whole package from the start
  // byte to the end byte. The caller must therefore pass exactly one package.
  const std::size_t received = in.size();
  std::span<const uint8_t> at = in;
  uint8_t start = 0;
  if (!qrread::u8(at, start) || decodeQRCodeDBPkgHead(at) != 0) return -1;
  // A reply longer than the 16-bit field can say cannot match it either.
  if (PkgLen() != received) {
    SORV_LOG(1, "wPkgLen(%u) != PkgLen(%u)", static_cast<unsigned>(PkgLen()), static_cast<unsigned>(received));
    return -1;
  }
  if (PkgCmd() != wCmd) {
    SORV_LOG(1, "wCmd(%u) != PkgCmd(%u)", static_cast<unsigned>(wCmd), static_cast<unsigned>(PkgCmd()));
    return -1;
  }
  std::span<const uint8_t> reserved;
  // The reserved block has its own length, so it is stepped over whatever its size, and its
  // content is dropped.
  if (decodeQRCodeCldPkgHead(at) != 0 || !qrread::view16(at, reserved)) return -1;
  in = at;
  return 0;
}

int QRCodeCmd::decodeAccountPrologue(std::span<const uint8_t>& in, uint64_t account, uint8_t& result) {
  std::span<const uint8_t> at = in;
  uint64_t uin = 0;
  if (decodePrologue(at) != 0 || !qrread::u64(at, uin)) return -1;
  // A reply for another account is refused before its result byte is read.
  if (uin != account) {
    SORV_LOG(1, "rspUin(%llu) != reqUin(%llu)", static_cast<unsigned long long>(uin),
             static_cast<unsigned long long>(account));
    return -1;
  }
  if (!qrread::u8(at, result)) return -1;
  in = at;
  return 0;
}

int QRCodeCmd::decodeEnd(std::span<const uint8_t>& in) {
  uint8_t end = 0;
  return qrread::u8(in, end) ? 0 : -1;
}

}  // namespace sorvel
