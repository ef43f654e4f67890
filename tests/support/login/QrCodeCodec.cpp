/*
 * Reads the requests a client sends in the QR login commands and writes the replies a server would
 * give, so a test can play the server. A package is first split by parseQrPackage into heads and
 * body, and the body then goes to the parser for its command. The parsers take their fields
 * strictly in wire order through one RecordReader and accept the input only when every field is
 * present and no byte is left over. Reply builders go the other way with a RecordWriter and return
 * a bare body, which buildQrPackage wraps. No state outlives a call.
 */
#include "tests/support/login/QrCodeCodec.h"

#include <algorithm>

#include "tests/support/login/RecordCodec.h"

namespace kuile::test {
namespace {

// Start byte, the two heads of 28 and 14 bytes, and end byte: 44 bytes, the size of a package with
// an empty body.
constexpr std::size_t kFrame = 1 + 28 + 14 + 1;

// Returns nothing, so callers pair it with std::nullopt through the comma operator. The reason is
// dropped when the caller passed no string.
void fail(std::string* why, const char* text) {
  if (why) *why = text;
}

// When the length can be read but the bytes fall short, the two length bytes stay consumed, so the
// reader is no longer at a field boundary and the caller must give up the whole parse.
std::optional<Bytes> bytes16(RecordReader& r) {
  auto n = r.u16();
  if (!n) return std::nullopt;
  return r.bytes(*n);
}

std::optional<std::string> text16(RecordReader& r) {
  auto b = bytes16(r);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

// The length is cut to 16 bits while all bytes are written, so v must hold at most 65535 bytes or
// the reader loses its place.
RecordWriter& putBytes16(RecordWriter& w, std::span<const uint8_t> v) {
  return w.u16(static_cast<uint16_t>(v.size())).bytes(v);
}

// Each entry is a u16 tag, a u16 length and the value. One truncated entry discards the whole
// list, so a returned list always has exactly count entries.
std::optional<std::vector<RawTlv>> records(RecordReader& r, uint16_t count) {
  std::vector<RawTlv> out;
  for (uint16_t i = 0; i < count; ++i) {
    auto tag = r.u16();
    // The value is read only after a tag was found, so the single check below covers a missing
    // tag, a missing length and a short value.
    auto value = tag ? bytes16(r) : std::nullopt;
    if (!value) return std::nullopt;
    out.push_back({*tag, std::move(*value)});
  }
  return out;
}

std::optional<std::vector<uint16_t>> tags(RecordReader& r) {
  auto n = r.u16();
  if (!n) return std::nullopt;
  std::vector<uint16_t> out;
  for (uint16_t i = 0; i < *n; ++i) {
    auto t = r.u16();
    if (!t) return std::nullopt;
    out.push_back(*t);
  }
  return out;
}

// With duplicate tags the first one wins. The pointer refers into the list and is good only while
// that vector lives unchanged.
const RawTlv* find(const std::vector<RawTlv>& list, uint16_t tag) {
  for (const auto& r : list)
    if (r.tag == tag) return &r;
  return nullptr;
}

// The entries must already be encoded records with their own tag and length, since only the count
// is put in front. An empty list still gives two zero bytes.
Bytes counted(const std::vector<Bytes>& list) {
  RecordWriter w;
  w.u16(static_cast<uint16_t>(list.size()));
  for (const auto& r : list) w.bytes(r);
  return w.data();
}

}  // namespace

// The result points into this request's records, so the request must outlive it; a tag that was
// not sent gives null.
const RawTlv* QrPictureRequest::record(uint16_t tag) const { return find(records, tag); }
const RawTlv* QrVerifyRequest::record(uint16_t tag) const { return find(records, tag); }
const RawTlv* QrConfirmRequest::record(uint16_t tag) const { return find(records, tag); }

std::optional<QrPackage> parseQrPackage(std::span<const uint8_t> package, std::string* why) {
  // The reads below are dereferenced without a check, and this test is what permits it. The start
  // byte and heads take 43 of at least 44 bytes, so one byte remains for the end mark and left() -
  // 1 cannot wrap below zero.
  if (package.size() < kFrame) return fail(why, "package shorter than its frame"), std::nullopt;
  RecordReader r(package);
  QrPackage p;
  // The start and end bytes are stored as found and not compared with 0x02 and 0x03; a caller that
  // cares must compare them.
  p.start = *r.u8();
  QrHeads& h = p.heads;
  h.length = *r.u16();
  h.command = *r.u16();
  h.serverId = *r.u16();
  h.clientIp = *r.u32();
  h.clientPort = *r.u16();
  h.connIp = *r.u32();
  h.connPort = *r.u16();
  h.interfaceIp = *r.u32();
  h.interfacePort = *r.u16();
  h.processSeq = *r.u8();
  h.dbId = *r.u8();
  h.pad = *r.u16();
  h.version = *r.u16();
  h.seq = *r.u32();
  h.account = *r.u64();
  // The field counts the whole package, both marks included, so a package with an empty body must
  // say 44.
  if (h.length != package.size()) return fail(why, "length field differs from the package"), std::nullopt;
  // Everything up to the last byte is body, which leaves exactly one byte for the end mark.
  p.body = *r.bytes(r.left() - 1);
  p.end = *r.u8();
  return p;
}

// Any value in h.length is ignored and the real size written: a body of 10 bytes gives 54, sent as
// 00 36. The body may hold at most 65491 bytes for the sum to fit the u16. The order of writes
// must mirror the reads in parseQrPackage.
Bytes buildQrPackage(QrHeads h, std::span<const uint8_t> body) {
  RecordWriter w;
  w.u8(0x02).u16(static_cast<uint16_t>(body.size() + kFrame)).u16(h.command).u16(h.serverId).u32(h.clientIp);
  w.u16(h.clientPort).u32(h.connIp).u16(h.connPort).u32(h.interfaceIp).u16(h.interfacePort).u8(h.processSeq);
  w.u8(h.dbId).u16(h.pad).u16(h.version).u32(h.seq).u64(h.account).bytes(body).u8(0x03);
  return w.data();
}

std::optional<QrPictureRequest> parseQrPictureRequest(std::span<const uint8_t> body) {
  RecordReader r(body);
  QrPictureRequest q;
  auto reserved = bytes16(r);
  auto appId = r.u32();
  auto account = r.u64();
  auto sigType = r.u8();
  auto loginSig = bytes16(r);
  auto count = r.u16();
  // All reads above run even after one has failed, and may then pick up bytes of the wrong field.
  // That does no harm because one missing value rejects the request before any of them is used.
  if (!reserved || !appId || !account || !sigType || !loginSig || !count) return std::nullopt;
  auto list = records(r, *count);
  // Left-over bytes mean that the count or a length disagrees with the body, so they are refused
  // like missing ones.
  if (!list || r.left() != 0) return std::nullopt;
  // The values are matched to members by position, so this order has to follow the declaration of
  // the struct.
  return QrPictureRequest{*reserved, *appId, *account, *sigType, *loginSig, *count, std::move(*list)};
}

std::optional<QrQueryRequest> parseQrQueryRequest(std::span<const uint8_t> body) {
  RecordReader r(body);
  auto reserved = bytes16(r);
  auto appId = r.u32();
  auto sig = bytes16(r);
  auto account = r.u64();
  auto sigType = r.u8();
  auto loginSig = bytes16(r);
  if (!reserved || !appId || !sig || !account || !sigType || !loginSig) return std::nullopt;
  // The tag list carries its own u16 count and closes this body, so it is read only once the fixed
  // fields are known to be there.
  auto t = tags(r);
  if (!t || r.left() != 0) return std::nullopt;
  return QrQueryRequest{*reserved, *appId, *sig, *account, *sigType, *loginSig, std::move(*t)};
}

std::optional<QrVerifyRequest> parseQrVerifyRequest(std::span<const uint8_t> body) {
  RecordReader r(body);
  QrVerifyRequest q;
  auto reserved = bytes16(r);
  auto appId = r.u32();
  auto account = r.u64();
  auto sig = bytes16(r);
  auto tgt = bytes16(r);
  // The guid has no length in front; it is always 16 bytes.
  auto guid = r.bytes(16);
  auto platform = r.u8();
  auto appVersion = r.u16();
  auto sigType = r.u8();
  if (!reserved || !appId || !account || !sig || !tgt || !guid || !platform || !appVersion || !sigType)
    return std::nullopt;
  auto t = tags(r);
  // Each step runs only if the one before succeeded, so an empty list below stands for a failure
  // in the tags, the count or the records.
  auto count = t ? r.u16() : std::nullopt;
  auto list = count ? records(r, *count) : std::nullopt;
  if (!list || r.left() != 0) return std::nullopt;
  q.reserved = *reserved;
  q.appId = *appId;
  q.account = *account;
  q.qrSig = *sig;
  q.tgt = *tgt;
  // bytes(16) yields exactly 16 bytes or nothing, so the copy fills the array and cannot run past
  // it.
  std::copy(guid->begin(), guid->end(), q.guid.begin());
  q.platform = *platform;
  q.appVersion = *appVersion;
  q.sigType = *sigType;
  q.tags = std::move(*t);
  q.records = std::move(*list);
  return q;
}

std::optional<QrConfirmRequest> parseQrConfirmRequest(std::span<const uint8_t> body) {
  RecordReader r(body);
  auto reserved = bytes16(r);
  auto appId = r.u32();
  auto account = r.u64();
  auto sig = bytes16(r);
  auto tgt = bytes16(r);
  auto sigType = r.u8();
  auto count = r.u16();
  if (!reserved || !appId || !account || !sig || !tgt || !sigType || !count) return std::nullopt;
  auto list = records(r, *count);
  if (!list || r.left() != 0) return std::nullopt;
  return QrConfirmRequest{*reserved, *appId, *account, *sig, *tgt, *sigType, std::move(*list)};
}

// The second field is written for either outcome, as signature or as message; only result 0 adds
// the counted records.
Bytes qrPictureReply(uint32_t appId, uint8_t result, std::span<const uint8_t> sigOrMessage,
                     const std::vector<Bytes>& list, std::span<const uint8_t> reserved) {
  RecordWriter w;
  putBytes16(w, reserved).u32(appId).u8(result);
  putBytes16(w, sigOrMessage);
  if (result == 0) w.bytes(counted(list));
  return w.data();
}

// With a result other than 0 the body ends at the result byte, and account, sigTime and list are
// ignored.
Bytes qrQueryReply(uint32_t appId, uint8_t result, uint64_t account, uint32_t sigTime, const std::vector<Bytes>& list,
                   std::span<const uint8_t> reserved) {
  RecordWriter w;
  putBytes16(w, reserved).u32(appId).u8(result);
  if (result == 0) w.u64(account).u32(sigTime).bytes(counted(list));
  return w.data();
}

// On success the time stands between the result and the name. On failure the message follows the
// result directly, so a reader must look at the result before it can place the text.
Bytes qrVerifyReply(uint64_t account, uint8_t result, uint32_t time, std::span<const uint8_t> nameOrMessage,
                    const std::vector<Bytes>& list, std::span<const uint8_t> reserved) {
  RecordWriter w;
  putBytes16(w, reserved).u64(account).u8(result);
  if (result == 0) w.u32(time);
  putBytes16(w, nameOrMessage);
  if (result == 0) w.bytes(counted(list));
  return w.data();
}

// Unlike the other replies, the block goes out with a byte length and no record count, because the
// count is already inside what qrTicketBlock enciphers.
Bytes qrConfirmReply(uint64_t account, uint8_t result, uint32_t time, std::span<const uint8_t> nameOrMessage,
                     std::span<const uint8_t> block, std::span<const uint8_t> reserved) {
  RecordWriter w;
  putBytes16(w, reserved).u64(account).u8(result);
  if (result == 0) w.u32(time);
  putBytes16(w, nameOrMessage);
  if (result == 0) putBytes16(w, block);
  return w.data();
}

Bytes qrTicketBlock(const std::vector<Bytes>& list, const TeaKey& key) { return teaEncryptRandom(counted(list), key); }

// The value is six bytes, four for the expiry and two for the interval, wrapped as a record with
// tag 28.
Bytes qrRecord28(uint32_t expire, uint16_t query) {
  RecordWriter v;
  v.u32(expire).u16(query);
  return tlvBytes(28, v.data());
}

std::optional<QrRecord22> QrRecord22::decode(std::span<const uint8_t> value) {
  RecordReader r(value);
  QrRecord22 x;
  auto sso = r.u32();
  auto app = r.u32();
  auto sub = r.u32();
  auto guid = r.bytes(16);
  auto name = guid ? text16(r) : std::nullopt;
  auto version = name ? text16(r) : std::nullopt;
  auto sig = version ? text16(r) : std::nullopt;
  // The texts are chained, so a present sig proves that guid, name and version were read as well
  // and may be dereferenced below.
  if (!sso || !app || !sub || !sig || r.left() != 0) return std::nullopt;
  x.ssoVer = *sso;
  x.appId = *app;
  x.subAppId = *sub;
  std::copy(guid->begin(), guid->end(), x.guid.begin());
  x.name = *name;
  x.version = *version;
  x.sig = *sig;
  return x;
}

std::optional<QrRecord27> QrRecord27::decode(std::span<const uint8_t> value) {
  RecordReader r(value);
  QrRecord27 x;
  // Seven numbers with no count in front, then a length-prefixed tail, so the shortest valid value
  // is 30 bytes.
  for (auto& p : x.params) {
    auto v = r.u32();
    if (!v) return std::nullopt;
    p = *v;
  }
  auto reserved = bytes16(r);
  if (!reserved || r.left() != 0) return std::nullopt;
  x.reserved = std::move(*reserved);
  return x;
}

std::optional<QrRecord29> QrRecord29::decode(std::span<const uint8_t> value) {
  RecordReader r(value);
  QrRecord29 x;
  auto version = r.u8();
  auto misc = r.u32();
  auto get = r.u32();
  // The count of app ids is a single byte here, not the u16 used for record and tag lists. Two ids
  // make a value of 18 bytes.
  auto n = r.u8();
  if (!version || !misc || !get || !n) return std::nullopt;
  for (uint8_t i = 0; i < *n; ++i) {
    auto id = r.u32();
    if (!id) return std::nullopt;
    x.appIds.push_back(*id);
  }
  if (r.left() != 0) return std::nullopt;
  x.version = *version;
  x.miscBitmap = *misc;
  x.getAppSig = *get;
  return x;
}

std::optional<QrRecord31> QrRecord31::decode(std::span<const uint8_t> value) {
  RecordReader r(value);
  QrRecord31 x;
  auto rooted = r.u8();
  auto os = rooted ? text16(r) : std::nullopt;
  auto osVersion = os ? text16(r) : std::nullopt;
  auto network = osVersion ? r.u16() : std::nullopt;
  auto carrier = network ? text16(r) : std::nullopt;
  auto address = carrier ? text16(r) : std::nullopt;
  auto tail = address ? r.u16() : std::nullopt;
  // A present tail implies every earlier field, since each read depends on the one before it.
  if (!tail || r.left() != 0) return std::nullopt;
  return QrRecord31{*rooted, *os, *osVersion, *network, *carrier, *address, *tail};
}

// Three bytes become four digits, taken six bits at a time from the top. The bytes FB FF, for
// example, fill 24 bits as FBFF00, giving digits 62, 63 and 60, so the text is "*-8".
std::string qrBase64Url(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(v >> s) & 63];
  }
  // One byte left over gives two digits and two give three; the missing low bits count as zero and
  // no padding is added.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    if (rest == 2) out += kDigits[(v >> 6) & 63];
  }
  return out;
}

// The account is a u32 in this format, while the request bodies carry a u64. A blob that does not
// decipher, or whose plain text does not end with the ticket, gives none.
std::optional<QrStoredPasswordTicket> readStoredPasswordTicket(std::span<const uint8_t> blob, const TeaKey& fileKey) {
  auto plain = teaChainDecrypt(blob, fileKey);
  if (!plain) return std::nullopt;
  RecordReader r(*plain);
  auto account = r.u32();
  auto appId = r.u32();
  auto name = account && appId ? text16(r) : std::nullopt;
  auto key = name ? bytes16(r) : std::nullopt;
  auto ticket = key ? bytes16(r) : std::nullopt;
  if (!ticket || r.left() != 0) return std::nullopt;
  return QrStoredPasswordTicket{*account, *appId, *name, std::move(*key), std::move(*ticket)};
}

}  // namespace kuile::test
