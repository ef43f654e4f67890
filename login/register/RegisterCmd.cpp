/*
 * Builds registration requests and reads their replies. A command fills a RegisterWriter with its
 * body, and frame wraps that in the start byte, head and end byte. On the way back,
 * decodeReplyStart checks the head and stores the reply code, which RegisterPartCmd::decode uses
 * to choose the part to read before the token and notice. The readers work on a copy of the
 * caller's view and assign it back at the end, so a failed read leaves the view where it was.
 */
#include "login/register/RegisterCmd.h"

#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvLog.h"
#include "platform/text/Utf8.h"

namespace sorvel {

void RegisterWriter::u8(uint32_t v) { bytes_.push_back(static_cast<uint8_t>(v)); }

void RegisterWriter::u16(uint32_t v) {
  // High byte first. Bits above the low 16 are dropped, which u32 relies on when it passes its
  // whole value for the lower half: 0x01020304 goes out as 01 02 03 04.
  bytes_.push_back(static_cast<uint8_t>(v >> 8));
  bytes_.push_back(static_cast<uint8_t>(v));
}

void RegisterWriter::u32(uint32_t v) {
  u16(v >> 16);
  u16(v);
}

void RegisterWriter::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  u32(static_cast<uint32_t>(v));
}

void RegisterWriter::raw(std::span<const uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

void RegisterWriter::field8(std::span<const uint8_t> bytes) {
  if (bytes.size() > 0xFF) {
    SORV_LOG(1, "register field of %zu bytes does not fit its length byte", bytes.size());
    // Nothing is written for the oversized field, and the flag stays down whatever is added later,
    // so frame refuses the whole body.
    ok_ = false;
    return;
  }
  u8(static_cast<uint32_t>(bytes.size()));
  raw(bytes);
}

void RegisterWriter::text8(const std::optional<std::string>& text) { field8(registerwire::textBytes(text)); }

void RegisterWriter::field16(std::span<const uint8_t> bytes) {
  if (bytes.size() > 0xFFFF) {
    ok_ = false;
    return;
  }
  u16(static_cast<uint32_t>(bytes.size()));
  raw(bytes);
}

namespace registerwire {

std::span<const uint8_t> textBytes(const std::optional<std::string>& text) {
  // A missing text becomes an empty span and so goes out as a zero length, the same as an empty
  // text. Otherwise the span points into the string, which must outlive it.
  if (!text) return {};
  return {reinterpret_cast<const uint8_t*>(text->data()), text->size()};
}

int readBytes(std::span<const uint8_t>& in, std::size_t n, std::vector<uint8_t>& out) {
  // Checked before out is touched, so a short input leaves the earlier contents in place. A length
  // of 0 succeeds and empties out.
  if (in.size() < n) return -1;
  out.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  in = in.subspan(n);
  return 0;
}

int readField8(std::span<const uint8_t>& in, std::vector<uint8_t>& out) {
  // The length is read from a copy, so when the bytes behind it are missing, the caller's view
  // still stands at the length.
  auto rest = in;
  uint8_t n = 0;
  if (GetChar(rest, n) != 0 || readBytes(rest, n, out) != 0) return -1;
  in = rest;
  return 0;
}

int readField16(std::span<const uint8_t>& in, std::vector<uint8_t>& out) {
  auto rest = in;
  uint16_t n = 0;
  if (Swq_GetWord(rest, n) != 0 || readBytes(rest, n, out) != 0) return -1;
  in = rest;
  return 0;
}

namespace {
std::optional<std::string> asText(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!platform::isValidUtf8(text)) return std::nullopt;
  return text;
}
}  // namespace

int readText8(std::span<const uint8_t>& in, std::optional<std::string>& out) {
  std::vector<uint8_t> bytes;
  // The view moves past the field before the text is checked, so a text that is not UTF-8 does not
  // disturb the fields after it.
  if (readField8(in, bytes) != 0) return -1;
  out = asText(bytes);
  return 0;
}

int readText16(std::span<const uint8_t>& in, std::optional<std::string>& out) {
  std::vector<uint8_t> bytes;
  if (readField16(in, bytes) != 0) return -1;
  out = asText(bytes);
  return 0;
}

}  // namespace registerwire

int RegisterCmd::encodeRegHead(Bytes& out, std::size_t bodyLength) const {
  // The largest body is 65,535 - 13 = 65,522 bytes. Comparing against the reduced limit also
  // avoids adding to bodyLength before it is known to be small enough.
  if (bodyLength > kMaxPackage - kFrameOverhead) {
    SORV_LOG(1, "register package of %zu bytes does not fit its length field", bodyLength + kFrameOverhead);
    return -1;
  }
  RegisterWriter w;
  // The overhead is 1 start byte, 2 + 2 + 2 + 1 + 4 head bytes and 1 end byte, 13 in all, so a
  // 20-byte body gives a length of 33.
  w.u16(static_cast<uint32_t>(bodyLength + kFrameOverhead));
  w.u16(wVer);
  w.u16(wCmd);
  // The count must match the zero bytes written next: one u32 is exactly four.
  w.u8(kReservedLength);
  w.u32(0);
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  return 0;
}

int RegisterCmd::frame(Bytes& out, const RegisterWriter& body) const {
  if (!body.ok()) return -1;
  // Assembled apart from out, so a failure in the head leaves the caller's buffer unchanged.
  Bytes pkg;
  pkg.reserve(body.bytes().size() + kFrameOverhead);
  pkg.push_back(kStartByte);
  if (encodeRegHead(pkg, body.bytes().size()) != 0) return -1;
  pkg.insert(pkg.end(), body.bytes().begin(), body.bytes().end());
  pkg.push_back(kEndByte);
  out.insert(out.end(), pkg.begin(), pkg.end());
  return 0;
}

int RegisterCmd::decodeRegHead(std::span<const uint8_t>& in) {
  auto rest = in;
  uint16_t length = 0;
  if (Swq_GetWord(rest, length) != 0) return -1;
  // The start byte and the length field are behind us.
  const std::size_t whole = rest.size() + 3;
  if (length != whole) {
    SORV_LOG(1, "Register return pkg len error, recv=%u, pkghead=%u", static_cast<unsigned>(whole),
             static_cast<unsigned>(length));
    return -1;
  }
  uint16_t ver = 0, cmd = 0;
  uint8_t reserved = 0;
  if (Swq_GetWord(rest, ver) != 0 || Swq_GetWord(rest, cmd) != 0 || GetChar(rest, reserved) != 0) return -1;
  if (cmd != wCmd) {
    SORV_LOG(1, "register reply to command %u read by command %u", static_cast<unsigned>(cmd),
             static_cast<unsigned>(wCmd));
    return -1;
  }
  if (rest.size() < reserved) return -1;
  // Stored only after every check has passed, so a refused head leaves the command's version
  // alone.
  wVer = ver;
  in = rest.subspan(reserved);
  return 0;
}

int RegisterCmd::decodeReplyStart(std::span<const uint8_t>& in) {
  auto rest = in;
  uint8_t start = 0;
  if (GetChar(rest, start) != 0 || decodeRegHead(rest) != 0 || GetChar(rest, cReplayCode) != 0) return -1;
  in = rest;
  return 0;
}

int RegisterCmd::decodePic(std::span<const uint8_t>& in) {
  auto rest = in;
  if (registerwire::readField16(rest, picData) != 0 || registerwire::readField16(rest, picSigData) != 0) return -1;
  in = rest;
  return 0;
}

int RegisterCmd::decodeToken(std::span<const uint8_t>& in) { return registerwire::readField8(in, tokenData); }

int RegisterCmd::decodeUpSms(std::span<const uint8_t>& in) {
  auto rest = in;
  if (registerwire::readText8(rest, upSmsNo) != 0 || registerwire::readText8(rest, upSmsMsg) != 0) return -1;
  in = rest;
  return 0;
}

int RegisterCmd::decodeUrl(std::span<const uint8_t>& in) { return registerwire::readText16(in, jumpUrl); }

int RegisterCmd::decodeNoticeInfo(std::span<const uint8_t>& in) {
  auto rest = in;
  uint16_t n = 0;
  if (Swq_GetWord(rest, n) != 0) return -1;
  // Looks ahead on the copy just to log a notice that is cut short. The view itself still stands
  // at the length, which readText16 reads again.
  if (rest.size() < n) {
    SORV_LOG(1, "ERROR notice len = %u, left = %u", static_cast<unsigned>(n), static_cast<unsigned>(rest.size()));
    return -1;
  }
  return registerwire::readText16(in, noticeInfo);
}

int RegisterCmd::decodeReturnInfo(std::span<const uint8_t>& in) { return registerwire::readText8(in, returnInfo); }

int RegisterPartCmd::skipPart(std::span<const uint8_t>& in) {
  Bytes skipped;
  return registerwire::readField16(in, skipped);
}

// Reached for reply codes above 3 that come with a part. A command with further codes overrides
// this and must move the view past the whole part.
int RegisterPartCmd::decodeOwnPart(uint8_t code, std::span<const uint8_t>&) {
  SORV_LOG(1, "register reply code %u with a part command %u does not know", static_cast<unsigned>(code),
           static_cast<unsigned>(wCmd));
  return -1;
}

int RegisterPartCmd::decode(std::span<const uint8_t>& in) {
  auto rest = in;
  uint16_t partLength = 0;
  if (decodeReplyStart(rest) != 0 || Swq_GetWord(rest, partLength) != 0) return -1;
  // The length only tells whether a part is present; it does not bound the part. Each part reader
  // moves the view by its own length fields, so it must consume the part exactly, or the token
  // would be read from the wrong place. A 20-byte address in part 3, for example, takes 2 + 20 =
  // 22 bytes.
  if (partLength != 0) {
    int rc = 0;
    switch (cReplayCode) {
      case 0: {
        // Part 0 opens with a u16 that is read only to reach the result behind it.
        uint16_t unused = 0;
        rc = (Swq_GetWord(rest, unused) != 0 || Swq_GetDWord(rest, dwVerifyRst) != 0) ? -1 : decodeReturnInfo(rest);
        break;
      }
      case 1: rc = decodePic(rest); break;
      case 2: rc = decodeUpSms(rest); break;
      case 3: rc = decodeUrl(rest); break;
      default: rc = decodeOwnPart(cReplayCode, rest); break;
    }
    if (rc != 0) return -1;
  }
  if (decodeToken(rest) != 0 || decodeNoticeInfo(rest) != 0) return -1;
  in = rest;
  return 0;
}

}  // namespace sorvel
