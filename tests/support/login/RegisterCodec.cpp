/*
 * Parses registration requests and builds the replies, together with the keys and proofs they
 * depend on. parseRegisterRequest strips the marks and head, and its body goes to the parser for
 * that kind of request. The parsers read through a Cursor whose failure sticks, so they fill a
 * struct first and test once at the end. Replies are put together from small length-prefixed
 * pieces, which buildRegisterReply frames.
 */
#include "tests/support/login/RegisterCodec.h"

#include <algorithm>

#include "tests/support/login/TestEcdh.h"

namespace kuile::test {

namespace {

// A view that knows its end; every read fails once it would pass it.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> in) : in_(in) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && pos_ == in_.size(); }
  std::size_t left() const { return in_.size() - pos_; }
  // Gives 0 after a failure, which is also a valid value, so results mean something only once ok()
  // or atEnd() has been checked.
  uint64_t number(std::size_t n) {
    if (!need(n)) return 0;
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | in_[pos_ + i];
    pos_ += n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(number(1)); }
  uint16_t u16() { return static_cast<uint16_t>(number(2)); }
  uint32_t u32() { return static_cast<uint32_t>(number(4)); }
  Bytes bytes(std::size_t n) {
    if (!need(n)) return {};
    Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(pos_), in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  // If the length byte itself is missing, u8() gives 0 and the failed state still makes bytes()
  // return empty.
  Bytes bytes8() { return bytes(u8()); }
  Bytes bytes16() { return bytes(u16()); }
  std::string text8() {
    const Bytes b = bytes8();
    return {b.begin(), b.end()};
  }

 private:
  // Once false, ok_ never becomes true again, so a short field cannot be hidden by a smaller one
  // that would still fit.
  bool need(std::size_t n) {
    if (!ok_ || left() < n) ok_ = false;
    return ok_;
  }
  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

void put(Bytes& out, uint64_t v, std::size_t n) {
  // Tests before it decrements, so the unsigned index runs from n - 1 down to 0 without wrapping.
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Stops early when the bytes run out and leaves out an item that was cut short, so the result can
// be smaller than count and callers have to compare.
RegItems readItems(Cursor& c, std::size_t count) {
  RegItems items;
  for (std::size_t i = 0; i < count && c.ok() && c.left() > 0; ++i) {
    const uint8_t type = c.u8();
    Bytes value = c.bytes8();
    if (c.ok()) items.emplace_back(type, std::move(value));
  }
  return items;
}

}  // namespace

std::optional<RegisterRequest> parseRegisterRequest(std::span<const uint8_t> pkg, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<RegisterRequest> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // Also makes the front, back and subspan calls below valid, as they need a package that is not
  // empty.
  if (pkg.size() < 13) return fail("shorter than a head");
  if (pkg.front() != 0x02 || pkg.back() != 0x03) return fail("start or end byte");
  Cursor c(pkg.subspan(1, pkg.size() - 2));
  RegisterRequest r;
  r.length = c.u16();
  // The cursor sees only what lies between the marks, but the length field counts them too, so it
  // is compared with the full package.
  if (r.length != pkg.size()) return fail("length field");
  r.version = c.u16();
  r.command = c.u16();
  r.reserved = c.bytes8();
  r.body = c.bytes(c.left());
  // Fails when the reserved bytes claim more than the package holds; body is then empty.
  if (!c.ok()) return fail("head");
  return r;
}

std::optional<RegCheckBody> parseRegCheckBody(std::span<const uint8_t> body) {
  Cursor c(body);
  RegCheckBody b;
  b.queryType = c.u8();
  b.query = c.text8();
  b.appId = c.u32();
  // One check is enough: atEnd() is false after any failed read as well as when bytes remain.
  if (!c.atEnd()) return std::nullopt;
  return b;
}

std::optional<RegPhoneBody> parseRegPhoneBody(std::span<const uint8_t> body, bool withRecords) {
  Cursor c(body);
  RegPhoneBody b;
  b.phone = c.text8();
  b.fixedByte = c.u8();
  b.osVer = c.text8();
  b.appName = c.text8();
  b.appVer = c.text8();
  b.country = c.u8();
  b.lang = c.u8();
  b.sigType = c.u8();
  b.appId = c.u32();
  b.clientIp = c.u32();
  b.imei = c.text8();
  b.iccid = c.text8();
  if (withRecords) {
    b.recordCount = c.u8();
    b.records = readItems(c, b.recordCount);
    // Catches fewer items than announced; more than announced are left unread and fail the atEnd()
    // check.
    if (b.records.size() != b.recordCount) return std::nullopt;
  }
  if (!c.atEnd()) return std::nullopt;
  return b;
}

std::optional<RegPictureBody> parseRegPictureBody(std::span<const uint8_t> body) {
  Cursor c(body);
  RegPictureBody b;
  b.type = c.u8();
  b.token = c.bytes8();
  b.answer = c.text8();
  b.pictureSig = c.bytes16();
  if (!c.atEnd()) return std::nullopt;
  return b;
}

std::optional<RegProofBody> parseRegProofBody(std::span<const uint8_t> body, bool withCipher) {
  Cursor c(body);
  RegProofBody b;
  b.token = c.bytes8();
  // Cipher and phone have the same shape on the wire, so the caller must say which one to expect.
  // The phone may be missing altogether, and b.phone then stays as it was initialised.
  if (withCipher) {
    b.cipher = c.bytes8();
  } else if (c.left() > 0) {
    b.phone = c.text8();
  }
  if (!c.atEnd()) return std::nullopt;
  return b;
}

std::optional<RegCreationBody> parseRegCreationBody(std::span<const uint8_t> body) {
  Cursor c(body);
  RegCreationBody b;
  b.token = c.bytes8();
  b.cipher = c.bytes8();
  if (!c.atEnd()) return std::nullopt;
  return b;
}

std::optional<RegCreationPlain> parseRegCreationPlain(std::span<const uint8_t> plain) {
  Cursor c(plain);
  RegCreationPlain p;
  p.token = c.bytes8();
  p.password = c.text8();
  p.forceFlag = c.u8();
  p.count = c.u8();
  // Tested before the items because readItems would return an empty list on a failed cursor.
  if (!c.ok()) return std::nullopt;
  // Every item the bytes hold, whatever the count says, so a wrong count shows.
  p.items = readItems(c, 255);
  if (!c.atEnd()) return std::nullopt;
  return p;
}

// The key is the MD5 digest of the text, whose 16 bytes fit the key exactly.
TeaKey regKeyOf(std::string_view text) { return testMd5(bytesOf(text)); }

// Uses the characters themselves as key bytes: a shorter text is filled up with zeros, and
// anything after the sixteenth character is ignored.
TeaKey regTextKey(std::string_view sixteen) {
  TeaKey key{};
  std::copy_n(sixteen.begin(), std::min<std::size_t>(sixteen.size(), 16), key.begin());
  return key;
}

// The proof is the token with its length byte, enciphered under the key made from text. The
// comparison includes that length byte, and a cipher text that cannot be deciphered counts as no
// proof.
bool regProofHolds(std::span<const uint8_t> cipher, std::span<const uint8_t> token, std::string_view text) {
  const auto plain = teaChainDecrypt(cipher, regKeyOf(text));
  return plain && *plain == regBytes8(token);
}

Bytes buildRegisterReply(uint16_t version, uint16_t command, uint8_t code, std::span<const uint8_t> rest,
                         std::span<const uint8_t> reserved) {
  Bytes out{0x02};
  // The terms follow the layout: start, length, version, command, reserved length, reserved, code,
  // rest, end. With nothing reserved and no rest the length is 10.
  put(out, 1 + 2 + 2 + 2 + 1 + reserved.size() + 1 + rest.size() + 1, 2);
  put(out, version, 2);
  put(out, command, 2);
  put(out, reserved.size(), 1);
  append(out, reserved);
  out.push_back(code);
  append(out, rest);
  out.push_back(0x03);
  return out;
}

Bytes regText8(std::string_view text) { return regBytes8(bytesOf(text)); }

// The length is one byte, so at most 255 bytes can be carried; regBytes16 is for longer data such
// as pictures and notices.
Bytes regBytes8(std::span<const uint8_t> bytes) {
  Bytes out;
  put(out, bytes.size(), 1);
  append(out, bytes);
  return out;
}

Bytes regBytes16(std::span<const uint8_t> bytes) {
  Bytes out;
  put(out, bytes.size(), 2);
  append(out, bytes);
  return out;
}

Bytes regNotice(std::string_view text) { return regBytes16(bytesOf(text)); }

// The part is one of the regPart blocks, wrapped here with a 16-bit length. The token keeps its
// one-byte length and the notice comes last.
Bytes regPartRest(std::span<const uint8_t> part, std::span<const uint8_t> token, std::string_view notice) {
  Bytes out = regBytes16(part);
  append(out, regBytes8(token));
  append(out, regNotice(notice));
  return out;
}

Bytes regPart0(uint32_t verifyResult, std::string_view returnText) {
  Bytes out;
  put(out, 0, 2);
  put(out, verifyResult, 4);
  append(out, regText8(returnText));
  return out;
}

Bytes regPart1(std::span<const uint8_t> picture, std::span<const uint8_t> signature) {
  Bytes out = regBytes16(picture);
  append(out, regBytes16(signature));
  return out;
}

Bytes regPart2(std::string_view number, std::string_view text) {
  Bytes out = regText8(number);
  append(out, regText8(text));
  return out;
}

Bytes regPart3(std::string_view url) { return regBytes16(bytesOf(url)); }

Bytes regTimes(uint16_t first, uint16_t total) {
  Bytes out;
  put(out, first, 2);
  put(out, total, 2);
  return out;
}

// The cipher text has a one-byte length here, which limits it to 255 bytes.
Bytes regCreationRest(std::span<const uint8_t> cipher, std::span<const uint8_t> token, std::string_view notice) {
  Bytes out = regBytes8(cipher);
  append(out, regBytes8(token));
  append(out, regNotice(notice));
  return out;
}

// Writes no count, so the caller must put one in front where the format wants it, as
// regCreationReplyPlain does.
Bytes regItemBytes(const RegItems& items) {
  Bytes out;
  for (const auto& [type, value] : items) {
    out.push_back(type);
    append(out, regBytes8(value));
  }
  return out;
}

Bytes regCreationReplyPlain(std::span<const uint8_t> token, uint64_t uin, std::span<const uint8_t> freeSig,
                            const RegItems& items) {
  Bytes out = regBytes8(token);
  put(out, uin, 8);
  append(out, regBytes16(freeSig));
  // The count is a single byte, so items may hold at most 255 entries.
  put(out, items.size(), 1);
  append(out, regItemBytes(items));
  return out;
}

// Joins the parts as they are, with no lengths or separators, so each must already carry its own
// prefix.
Bytes regCat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

Bytes regBe64(uint64_t v) {
  Bytes out;
  put(out, v, 8);
  return out;
}

Bytes regBe32(uint32_t v) {
  Bytes out;
  put(out, v, 4);
  return out;
}

}  // namespace kuile::test
