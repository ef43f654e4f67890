/*
 * Writes and reads device lock packages for tests. On the way out, each encode method lays out a
 * value and wraps it with its tag, and buildDevLockPackage joins those whole records behind the
 * head and count. On the way in, parseDevLockPackage checks the envelope and splits the records,
 * whose values then go to the decode functions. Nothing is kept between calls.
 */
#include "tests/support/login/DevLockCodec.h"

#include "tests/support/login/RecordCodec.h"

namespace kuile::test {

namespace {

// Returns nullopt_t, so a single `return fail(...)` stores the reason and converts to the caller's
// optional. A null `why` is allowed.
std::nullopt_t fail(std::string* why, const char* text) {
  if (why) *why = text;
  return std::nullopt;
}

DevLockBytes record(uint16_t tag, const RecordWriter& value) { return tlvBytes(tag, value.data()); }

// The count must be read first, because both reads advance the same reader.
std::optional<DevLockBytes> bytes16(RecordReader& in) {
  auto n = in.u16();
  if (!n) return std::nullopt;
  return in.bytes(*n);
}

}  // namespace

// The pointer aims into `records`, so it is valid only while the package lives and that vector is
// unchanged. Use tags() to notice duplicates, which this lookup hides.
const RawTlv* DevLockPackage::record(uint16_t tag) const {
  for (const auto& r : records) {
    if (r.tag == tag) return &r;
  }
  return nullptr;
}

std::vector<uint16_t> DevLockPackage::tags() const {
  std::vector<uint16_t> out;
  for (const auto& r : records) out.push_back(r.tag);
  return out;
}

// Takes the length from the argument and ignores h.length and h.reservedZero. The four groups of
// fields below take 14 + 12 + 20 + 64 = 110 bytes, which must stay equal to kDevLockHeadSize.
DevLockBytes encodeDevLockHead(const DevLockHead& h, uint16_t length) {
  RecordWriter w;
  w.u16(length).u32(h.uin).u16(h.sysType).u16(h.msgType).u32(h.appId);
  w.u32(0).u16(0).u32(0).u16(0);
  w.u32(h.seq).u32(0).u32(0).u16(h.localId).u16(0).u16(h.version).u8(h.encrypt).u8(h.retry);
  w.bytes(DevLockBytes(64, 0));
  return w.data();
}

DevLockBytes buildDevLockPackage(const DevLockHead& head, const std::vector<DevLockBytes>& records,
                                 std::optional<uint16_t> count) {
  DevLockBytes body;
  RecordWriter c;
  // A `count` that differs from the records makes a package that parseDevLockPackage refuses with
  // "record count".
  c.u16(count.value_or(static_cast<uint16_t>(records.size())));
  body = c.data();
  for (const auto& r : records) body.insert(body.end(), r.begin(), r.end());
  DevLockBytes out{0x02};
  // The body already includes the two count bytes, so a package without records has length 1 + 110
  // + 2 + 1 = 114. The field has 16 bits, so the whole package must not exceed 65535 bytes.
  const auto head110 = encodeDevLockHead(head, static_cast<uint16_t>(1 + kDevLockHeadSize + body.size() + 1));
  out.insert(out.end(), head110.begin(), head110.end());
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(0x03);
  return out;
}

std::optional<DevLockPackage> parseDevLockPackage(std::span<const uint8_t> bytes, std::string* why) {
  // This check comes first because front(), back() and each unchecked dereference down to
  // declaredCount rely on these 114 bytes.
  if (bytes.size() < 1 + kDevLockHeadSize + 2 + 1) return fail(why, "package too short");
  if (bytes.front() != 0x02) return fail(why, "start byte");
  if (bytes.back() != 0x03) return fail(why, "end byte");
  RecordReader in(bytes.subspan(1, bytes.size() - 2));
  DevLockPackage p;
  DevLockHead& h = p.head;
  h.length = *in.u16();
  if (h.length != bytes.size()) return fail(why, "length field");
  h.uin = *in.u32();
  h.sysType = *in.u16();
  h.msgType = *in.u16();
  h.appId = *in.u32();
  // Only whether the result is zero matters. The four reads may run in any order, but together
  // they consume the same 12 bytes, and the OR is zero only if all of them are.
  uint64_t reserved = *in.u32() | *in.u16() | *in.u32() | *in.u16();
  h.seq = *in.u32();
  reserved |= *in.u32() | *in.u32();
  h.localId = *in.u16();
  reserved |= *in.u16();
  h.version = *in.u16();
  h.encrypt = *in.u8();
  h.retry = *in.u8();
  const auto tail = in.bytes(64);
  for (uint8_t b : *tail) reserved |= b;
  // Nonzero reserved bytes do not fail the parse; the test decides what to make of them.
  h.reservedZero = reserved == 0;
  p.declaredCount = *in.u16();
  auto rest = in.bytes(in.left());
  // The list is read to the end of the bytes without using the count, so a wrong count and a
  // broken record give different reasons.
  auto list = readTlvList(*rest);
  if (!list) return fail(why, "record list");
  p.records = std::move(*list);
  if (p.records.size() != p.declaredCount) return fail(why, "record count");
  return p;
}

DevLockBytes DevLockCommRsp::encode() const {
  RecordWriter w;
  w.u32(retCode).u32(reason).string16(title).string16(msg).u16(infoType).string16(info);
  return record(0x1, w);
}

DevLockBytes DevLockSetupInfo::encode() const {
  RecordWriter w;
  // allowSet is signed, and the cast keeps its bit pattern: -1 goes out as 0xFF.
  w.u32(devSetup).u8(static_cast<uint8_t>(allowSet)).string16(protectInfo).string16(warnTitle).string16(warnMsg);
  w.u16(warnInfoType).string16(warnInfo);
  return record(0x3, w);
}

DevLockBytes DevLockMobileInfo::encode() const {
  RecordWriter w;
  w.string16(countryCode).string16(phoneNo).u32(phoneStatus).u16(availMsgCnt).u16(timeLimit);
  return record(0x4, w);
}

DevLockBytes DevLockSmsInfo::encode() const {
  RecordWriter w;
  w.u16(availMsgCnt).u16(timeLimit);
  return record(0x6, w);
}

DevLockBytes DevLockGuideInfo::encode() const {
  RecordWriter w;
  w.u16(guideType).string16(guideMsg).u16(infoType).string16(info);
  return record(0xE, w);
}

DevLockBytes devLockUnionVerify(const std::string& url) {
  RecordWriter w;
  w.string16(url);
  return record(0xF, w);
}

DevLockBytes devLockRaw(uint16_t tag, std::span<const uint8_t> bytes) { return tlvBytes(tag, bytes); }

std::optional<DevLockAppInfo> DevLockAppInfo::decode(std::span<const uint8_t> value) {
  RecordReader in(value);
  DevLockAppInfo a;
  auto appId = in.u32();
  auto subAppId = in.u32();
  auto key = bytes16(in);
  auto guid = bytes16(in);
  auto name = in.string16();
  auto sdk = in.string16();
  auto platform = in.string16();
  auto os = in.string16();
  // Every read is tested here at once, before any is dereferenced. Leftover bytes also reject the
  // record, so a layout with an extra field does not pass.
  if (!appId || !subAppId || !key || !guid || !name || !sdk || !platform || !os || in.left() != 0) return std::nullopt;
  a.appId = *appId;
  a.subAppId = *subAppId;
  a.loginKey = std::move(*key);
  a.guid = std::move(*guid);
  a.appName = std::move(*name);
  a.sdkVersion = std::move(*sdk);
  a.platform = std::move(*platform);
  a.osVersion = std::move(*os);
  return a;
}

std::optional<uint32_t> decodeDevLockSmsConfig(std::span<const uint8_t> value) {
  RecordReader in(value);
  auto id = in.u32();
  if (!id || in.left() != 0) return std::nullopt;
  return id;
}

std::optional<std::string> decodeDevLockSmsCode(std::span<const uint8_t> value) {
  RecordReader in(value);
  auto code = in.string16();
  // A count of 6 needs exactly 8 bytes in the value; a ninth makes the result none.
  if (!code || in.left() != 0) return std::nullopt;
  return code;
}

}  // namespace kuile::test
