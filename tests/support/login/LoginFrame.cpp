/*
 * Builds and splits the login command's frames, bodies and password ticket. A request goes through
 * parseLoginRequestFrame, then decipherLoginRequest, which picks the key and passes the plain text
 * to parseLoginRequestBody. A reply is less joined up: its frame functions take and give
 * enciphered bytes, so the caller enciphers after buildLoginReplyBody and deciphers before
 * parseLoginReplyBody. No state is kept between calls, though request building draws random bytes.
 */
#include "tests/support/login/LoginFrame.h"

#include <algorithm>

#include "tests/support/login/RecordCodec.h"
#include "tests/support/login/TestEcdh.h"

namespace kuile::test {
namespace {

// Returns nothing, so callers write `return fail(...), std::nullopt`: the comma runs this first
// and then returns the empty optional.
void fail(std::string* why, const char* text) {
  if (why) *why = text;
}

// Does no bounds check: the caller must know that at + 1 is inside `in`. Bytes 08 10 give 0x0810.
uint16_t beU16(std::span<const uint8_t> in, std::size_t at) { return static_cast<uint16_t>(in[at] << 8 | in[at + 1]); }

}  // namespace

// The widths add up to 2+2+2+4+1+1+1+4+4+4 = 25, which must match kSize, because decode and the
// frame offsets depend on it.
Bytes ClientPkgHead::encode() const {
  RecordWriter w;
  w.u16(version)
      .u16(command)
      .u16(seq)
      .u32(uin)
      .u8(extVer)
      .u8(cmdVer)
      .u8(retryTimes)
      .u32(clientType)
      .u32(pubNo)
      .u32(instanceId);
  return w.data();
}

std::optional<ClientPkgHead> ClientPkgHead::decode(std::span<const uint8_t> in) {
  // The exact size is what allows the dereferences below without a test on each one.
  if (in.size() != kSize) return std::nullopt;
  RecordReader r(in);
  ClientPkgHead h;
  h.version = *r.u16();
  h.command = *r.u16();
  h.seq = *r.u16();
  h.uin = *r.u32();
  h.extVer = *r.u8();
  h.cmdVer = *r.u8();
  h.retryTimes = *r.u8();
  h.clientType = *r.u32();
  h.pubNo = *r.u32();
  h.instanceId = *r.u32();
  return h;
}

Bytes ServerPkgHead::encode() const {
  RecordWriter w;
  // The widths add up to 2+2+2+4+2+1 = 13, the size of the server head.
  w.u16(version).u16(command).u16(seq).u32(uin).u16(flag).u8(retryTimes);
  return w.data();
}

std::optional<ServerPkgHead> ServerPkgHead::decode(std::span<const uint8_t> in) {
  if (in.size() != kSize) return std::nullopt;
  RecordReader r(in);
  ServerPkgHead h;
  h.version = *r.u16();
  h.command = *r.u16();
  h.seq = *r.u16();
  h.uin = *r.u32();
  h.flag = *r.u16();
  h.retryTimes = *r.u8();
  return h;
}

std::optional<LoginRequestFrame> parseLoginRequestFrame(std::span<const uint8_t> frame, std::string* why) {
  // Must come before the other checks, which read fixed offsets. The fixed part is
  // 1+2+25+1+1+16+2+2 = 50 bytes in front of the public key, plus the end byte.
  if (frame.size() < LoginRequestFrame::kFixedSize) return fail(why, "frame shorter than 51 bytes"), std::nullopt;
  if (frame[0] != kFrameStart) return fail(why, "bad start byte"), std::nullopt;
  if (beU16(frame, 1) != frame.size()) return fail(why, "length field differs from the frame"), std::nullopt;
  if (frame.back() != kFrameEnd) return fail(why, "bad end byte"), std::nullopt;
  LoginRequestFrame f;
  f.head = *ClientPkgHead::decode(frame.subspan(3, ClientPkgHead::kSize));
  f.constantOne = frame[28];
  // Stored without a check, so a frame of an unknown type still parses. decipherLoginRequest
  // treats every value but 2 as the share key case.
  f.encryptionType = frame[29];
  std::copy_n(frame.begin() + 30, 16, f.sKey.begin());
  f.marker = {frame[46], frame[47]};
  if (f.constantOne != 1 || f.marker[0] != 0x01 || f.marker[1] != 0x02) {
    return fail(why, "constant bytes differ"), std::nullopt;
  }
  const std::size_t p = beU16(frame, 48);
  // The cipher gets what remains: with P = 25, a 76-byte frame passes and leaves it empty, while a
  // 75-byte frame fails here.
  if (LoginRequestFrame::kFixedSize + p > frame.size()) return fail(why, "public key runs past the end"), std::nullopt;
  f.clientPublicKey.assign(frame.begin() + 50, frame.begin() + 50 + static_cast<std::ptrdiff_t>(p));
  f.cipher.assign(frame.begin() + 50 + static_cast<std::ptrdiff_t>(p), frame.end() - 1);
  return f;
}

Bytes buildLoginRequestFrame(const ClientPkgHead& head, uint8_t encryptionType, const TeaKey& sKey,
                             std::span<const uint8_t> clientPublicKey, std::span<const uint8_t> plainBody,
                             const TeaKey& bodyKey) {
  // Any type other than 2 takes the type 1 path, yet the type byte is written as given.
  const bool frameKey = encryptionType == 2;
  const Bytes cipher = teaEncryptRandom(plainBody, frameKey ? sKey : bodyKey);
  const std::span<const uint8_t> pub = frameKey ? std::span<const uint8_t>{} : clientPublicKey;
  RecordWriter w;
  w.u8(kFrameStart)
      .u16(static_cast<uint16_t>(LoginRequestFrame::kFixedSize + pub.size() + cipher.size()))
      .bytes(head.encode())
      .u8(1)
      .u8(encryptionType)
      .bytes(sKey)
      .u8(0x01)
      .u8(0x02)
      .u16(static_cast<uint16_t>(pub.size()))
      .bytes(pub)
      .bytes(cipher)
      .u8(kFrameEnd);
  return w.data();
}

std::optional<LoginRequestBody> parseLoginRequestBody(std::span<const uint8_t> plain) {
  if (plain.size() < 4) return std::nullopt;
  LoginRequestBody b;
  b.subCommand = beU16(plain, 0);
  b.count = beU16(plain, 2);
  // Reads all records up to the end whatever the count says, so a test can compare `count` with
  // records.size().
  auto records = readTlvList(plain.subspan(4));
  if (!records) return std::nullopt;
  b.records = std::move(*records);
  return b;
}

std::optional<LoginRequestBody> decipherLoginRequest(const LoginRequestFrame& frame, const TeaKey& shareKey) {
  auto plain = teaChainDecrypt(frame.cipher, frame.encryptionType == 2 ? frame.sKey : shareKey);
  if (!plain) return std::nullopt;
  return parseLoginRequestBody(*plain);
}

Bytes buildLoginRequestBody(uint16_t subCommand, const std::vector<Bytes>& encodedRecords) {
  RecordWriter w;
  // countedRecordList writes the count itself, so nothing may be put between it and the
  // sub-command.
  w.u16(subCommand).bytes(countedRecordList(encodedRecords));
  return w.data();
}

std::optional<LoginReplyFrame> parseLoginReplyFrame(std::span<const uint8_t> frame, std::string* why) {
  // 17 is 1+2+13+1, a frame with an empty cipher, which is accepted. The cipher therefore starts
  // at offset 16.
  if (frame.size() < 17) return fail(why, "frame shorter than 17 bytes"), std::nullopt;
  if (frame[0] != kFrameStart) return fail(why, "bad start byte"), std::nullopt;
  if (beU16(frame, 1) != frame.size()) return fail(why, "length field differs from the frame"), std::nullopt;
  if (frame.back() != kFrameEnd) return fail(why, "bad end byte"), std::nullopt;
  LoginReplyFrame f;
  f.head = *ServerPkgHead::decode(frame.subspan(3, ServerPkgHead::kSize));
  f.cipher.assign(frame.begin() + 16, frame.end() - 1);
  return f;
}

Bytes buildLoginReplyFrame(const ServerPkgHead& head, std::span<const uint8_t> cipher) {
  RecordWriter w;
  w.u8(kFrameStart)
      .u16(static_cast<uint16_t>(1 + 2 + ServerPkgHead::kSize + cipher.size() + 1))
      .bytes(head.encode())
      .bytes(cipher)
      .u8(kFrameEnd);
  return w.data();
}

std::optional<LoginReplyBody> parseLoginReplyBody(std::span<const uint8_t> plain) {
  if (plain.size() < 5) return std::nullopt;
  LoginReplyBody b;
  b.subCommand = beU16(plain, 0);
  b.code = plain[2];
  b.count = beU16(plain, 3);
  // Starts at offset 3, not 5, because the list reader needs the count in front of the records. On
  // success `count` therefore equals records.size().
  auto records = readCountedRecordList(plain.subspan(3), true);
  if (!records) return std::nullopt;
  b.records = std::move(*records);
  return b;
}

Bytes buildLoginReplyBody(uint16_t subCommand, uint8_t code, const std::vector<Bytes>& encodedRecords) {
  RecordWriter w;
  w.u16(subCommand).u8(code).bytes(countedRecordList(encodedRecords));
  return w.data();
}

Bytes countedRecordList(const std::vector<Bytes>& encodedRecords) {
  RecordWriter w;
  // Each entry must already carry its own tag and length; only the count is added here. It has 16
  // bits, so the list can hold at most 65535 records.
  w.u16(static_cast<uint16_t>(encodedRecords.size()));
  for (const auto& r : encodedRecords) w.bytes(r);
  return w.data();
}

std::optional<std::vector<RawTlv>> readCountedRecordList(std::span<const uint8_t> in, bool allowTrailing) {
  RecordReader r(in);
  auto count = r.u16();
  if (!count) return std::nullopt;
  std::vector<RawTlv> out;
  // Bytes 00 01 00 08 00 02 AA BB give one record with tag 8 and two bytes. A count of 0 gives an
  // empty list, not none, while a cut-off record discards those read before it.
  for (uint16_t i = 0; i < *count; ++i) {
    auto tag = r.u16();
    auto length = r.u16();
    if (!tag || !length) return std::nullopt;
    auto value = r.bytes(*length);
    if (!value) return std::nullopt;
    out.push_back({*tag, std::move(*value)});
  }
  if (!allowTrailing && r.left() != 0) return std::nullopt;
  return out;
}

Bytes teaEncryptRandom(std::span<const uint8_t> plain, const TeaKey& key) {
  // The cipher takes exactly 10 padding bytes, and the span below only views this vector. As they
  // are fresh each time, tests should compare deciphered text and not cipher bytes.
  const Bytes random = testRandomBytes(10);
  return teaChainEncrypt(plain, key, std::span<const uint8_t, 10>(random.data(), 10));
}

// The first line writes 35 bytes and the second 16+16+4+1+16+4+4 = 61, which gives the 96 that
// decode insists on.
Bytes TgtgtPlain::encode() const {
  RecordWriter w;
  w.u16(version).u32(random).u32(dbBufVer).u32(appId).u32(appClientVer).u64(uin).u32(time).u32(clientIp).u8(flag);
  w.bytes(passwordMd5).bytes(a1Key).u32(zero).u8(isGetGuid).bytes(guid).u32(subAppId).u32(sigSrc);
  return w.data();
}

std::optional<TgtgtPlain> TgtgtPlain::decode(std::span<const uint8_t> in) {
  if (in.size() != kSize) return std::nullopt;
  RecordReader r(in);
  TgtgtPlain t;
  t.version = *r.u16();
  t.random = *r.u32();
  t.dbBufVer = *r.u32();
  t.appId = *r.u32();
  t.appClientVer = *r.u32();
  t.uin = *r.u64();
  t.time = *r.u32();
  t.clientIp = *r.u32();
  t.flag = *r.u8();
  auto md5 = *r.bytes(16);
  std::copy(md5.begin(), md5.end(), t.passwordMd5.begin());
  auto a1 = *r.bytes(16);
  std::copy(a1.begin(), a1.end(), t.a1Key.begin());
  // Kept as read and not checked, so a test can assert on it.
  t.zero = *r.u32();
  t.isGetGuid = *r.u8();
  auto guid = *r.bytes(16);
  std::copy(guid.begin(), guid.end(), t.guid.begin());
  t.subAppId = *r.u32();
  t.sigSrc = *r.u32();
  return t;
}

TeaKey tgtgtKey(const std::array<uint8_t, 16>& passwordMd5, uint64_t account) {
  RecordWriter w;
  // The account takes eight bytes here, though the package heads hold it in four. Account 10001 is
  // appended as 00 00 00 00 00 00 27 11, making 24 bytes to hash.
  w.bytes(passwordMd5).u64(account);
  return testMd5(w.data());
}

}  // namespace kuile::test
