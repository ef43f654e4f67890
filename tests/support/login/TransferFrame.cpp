/*
 * Takes transfer frames apart and builds them, so a test can play either end of the exchange. A
 * request has two layers: the frame functions handle the envelope, the keys and the cipher, and
 * the body functions handle the plain bytes inside. Building a frame encrypts its plain body, but
 * parsing one leaves the cipher as it came, so the caller decrypts it with the key that the form
 * and type call for before parsing the body. For replies only the plain body is handled here.
 */
#include "tests/support/login/TransferFrame.h"

#include <algorithm>

#include "tests/support/login/RecordCodec.h"

namespace kuile::test {
namespace {

void fail(std::string* why, const char* text) {
  if (why) *why = text;
}

uint16_t beU16(std::span<const uint8_t> in, std::size_t at) { return static_cast<uint16_t>(in[at] << 8 | in[at + 1]); }

constexpr std::size_t kHeadEnd = 3 + ClientPkgHead::kSize;  // STX, length, head

}  // namespace

std::optional<TransferRequestFrame> parseTransferRequestFrame(std::span<const uint8_t> frame, std::string* why) {
  // The shortest frame accepted is 28 + 16 + 1 = 45 bytes. This check comes first because the
  // fixed-offset reads below, up to the 16 key bytes of the shorter form, rely on it.
  if (frame.size() < kHeadEnd + 16 + 1) return fail(why, "frame too short"), std::nullopt;
  if (frame[0] != kFrameStart) return fail(why, "bad start byte"), std::nullopt;
  if (beU16(frame, 1) != frame.size()) return fail(why, "length field differs from the frame"), std::nullopt;
  if (frame.back() != kFrameEnd) return fail(why, "bad end byte"), std::nullopt;
  TransferRequestFrame f;
  f.head = *ClientPkgHead::decode(frame.subspan(3, ClientPkgHead::kSize));
  // The body excludes the end byte, so a cipher that runs to body.end() never includes 0x03.
  const auto body = frame.subspan(kHeadEnd, frame.size() - kHeadEnd - 1);
  f.ecdhForm = f.head.cmdVer == 6;
  if (!f.ecdhForm) {
    std::copy_n(body.begin(), 16, f.sKey.begin());
    f.cipher.assign(body.begin() + 16, body.end());
    return f;
  }
  // The fixed part is 1 + 1 + 16 + 2 + 2 = 22 bytes: the leading 1, type, sKey, the 0x0102
  // constant and the key length P.
  if (body.size() < 22) return fail(why, "ECDH body too short"), std::nullopt;
  if (body[0] != 1 || beU16(body, 18) != 0x0102) return fail(why, "constant bytes differ"), std::nullopt;
  f.encryptionType = body[1];
  std::copy_n(body.begin() + 2, 16, f.sKey.begin());
  // With P = 25 the key fills body offsets 22 to 46 and the cipher starts at 47; with P = 0 it
  // starts at 22.
  const std::size_t p = beU16(body, 20);
  if (22 + p > body.size()) return fail(why, "public key runs past the end"), std::nullopt;
  f.clientPublicKey.assign(body.begin() + 22, body.begin() + 22 + static_cast<std::ptrdiff_t>(p));
  f.cipher.assign(body.begin() + 22 + static_cast<std::ptrdiff_t>(p), body.end());
  return f;
}

Bytes buildTransferRequestFrame(ClientPkgHead head, bool ecdhForm, uint8_t encryptionType, const TeaKey& sKey,
                                std::span<const uint8_t> clientPublicKey, std::span<const uint8_t> plainBody,
                                const TeaKey& shareKey) {
  head.command = kTransferCommand;
  head.cmdVer = ecdhForm ? 6 : 0;
  RecordWriter body;
  if (ecdhForm) {
    // Type 1 alone sends the public key and encrypts under shareKey. Any other type writes P = 0,
    // ignores both arguments and uses sKey.
    const bool share = encryptionType == 1;
    const std::span<const uint8_t> pub = share ? clientPublicKey : std::span<const uint8_t>{};
    body.u8(1).u8(encryptionType).bytes(sKey).u16(0x0102).u16(static_cast<uint16_t>(pub.size())).bytes(pub);
    body.bytes(teaEncryptRandom(plainBody, share ? shareKey : sKey));
  } else {
    body.bytes(sKey).bytes(teaEncryptRandom(plainBody, sKey));
  }
  RecordWriter w;
  // The 29 bytes around the body are start 1, length 2, head 25 and end 1, so a 79-byte body gives
  // a length field of 108.
  w.u8(kFrameStart)
      .u16(static_cast<uint16_t>(body.data().size() + 29))
      .bytes(head.encode())
      .bytes(body.data())
      .u8(kFrameEnd);
  return w.data();
}

std::optional<TransferBody> parseTransferBody(std::span<const uint8_t> plain) {
  RecordReader r(plain);
  TransferBody b;
  auto tranType = r.u8();
  auto length = r.u16();
  auto appId = r.u32();
  auto role = r.u32();
  auto ticketLength = r.u16();
  if (!tranType || !length || !appId || !role || !ticketLength) return std::nullopt;
  auto ticket = r.bytes(*ticketLength);
  // A ticket that runs past the end leaves listLength empty too, so the one check below covers
  // both failures.
  auto listLength = ticket ? r.u8() : std::nullopt;
  if (!listLength) return std::nullopt;
  auto list = r.bytes(*listLength);
  if (!list) return std::nullopt;
  b.tranType = *tranType;
  b.dataLength = *length;
  b.appId = *appId;
  b.role = *role;
  b.ticket = std::move(*ticket);
  b.backSigList = std::move(*list);
  // A list length of 0 is valid and leaves backSig unset, while a list that is present but
  // malformed rejects the body. If tag 0x172 repeats, the last value wins.
  if (!b.backSigList.empty()) {
    auto records = readCountedRecordList(b.backSigList);
    if (!records) return std::nullopt;
    for (const auto& record : *records) {
      if (record.tag == 0x172) b.backSig = record.value;
    }
  }
  b.data = *r.bytes(r.left());
  return b;
}

// The dataLength and backSigList of `body` are ignored: the length comes from data, the list from
// backSig. The list's size goes into one byte, and its count and record head take 6, so backSig
// may hold at most 249 bytes.
Bytes buildTransferBody(const TransferBody& body) {
  RecordWriter w;
  w.u8(body.tranType).u16(static_cast<uint16_t>(body.data.size())).u32(body.appId).u32(body.role);
  w.u16(static_cast<uint16_t>(body.ticket.size())).bytes(body.ticket);
  if (body.backSig) {
    const Bytes list = countedRecordList({tlvBytes(0x172, *body.backSig)});
    w.u8(static_cast<uint8_t>(list.size())).bytes(list);
  } else {
    w.u8(0);
  }
  w.bytes(body.data);
  return w.data();
}

std::optional<TransferReplyBody> parseTransferReplyBody(std::span<const uint8_t> plain) {
  RecordReader r(plain);
  auto code = r.u8();
  auto sub = r.u8();
  auto length = r.u16();
  auto reservedLength = r.u8();
  if (!code || !sub || !length || !reservedLength) return std::nullopt;
  auto reserved = r.bytes(*reservedLength);
  if (!reserved) return std::nullopt;
  TransferReplyBody b;
  b.code = *code;
  b.subCommand = *sub;
  b.dataLength = *length;
  b.reserved = std::move(*reserved);
  // Takes whatever is left, without comparing it with dataLength; a caller that cares compares the
  // two.
  b.data = *r.bytes(r.left());
  return b;
}

Bytes buildTransferReplyBody(uint8_t code, uint8_t subCommand, std::span<const uint8_t> reserved,
                             std::span<const uint8_t> data) {
  RecordWriter w;
  w.u8(code).u8(subCommand).u16(static_cast<uint16_t>(data.size())).u8(static_cast<uint8_t>(reserved.size()));
  w.bytes(reserved).bytes(data);
  return w.data();
}

}  // namespace kuile::test
