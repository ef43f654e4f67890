/*
 * Turns tag-length-value records into bytes and back. On the way in, decode takes the length, cuts
 * the value to that size and hands it to the class's decodeValue, so a subclass never sees bytes
 * of the next record. On the way out, a record either appends its head and value itself or uses a
 * writer that reserves the length and fills it in last. The reader keeps a span of what remains
 * and shrinks it as fields are taken.
 */
#include "login/core/SorvTlv.h"

#include <cstring>
#include <limits>
#include <typeinfo>

#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvLog.h"
#include "platform/plist/PropertyList.h"

namespace sorvel {

namespace {

// 65535, the longest value a 16-bit length can state; the 4 bytes of tag and length do not count
// towards it.
constexpr size_t kMaxCount = std::numeric_limits<uint16_t>::max();

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::optional<std::string> SorvUtf8Text(std::span<const uint8_t> bytes) {
  // Most texts in a reply are ASCII, which is UTF-8 as it stands.
  uint8_t high = 0;
  // The OR keeps a top bit set in one byte: 0x41 | 0xC3 is 0xC3, so the validity check runs, while
  // 0x41 | 0x42 is 0x43 and skips it.
  for (uint8_t b : bytes) high |= b;
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (high >= 0x80 && !platform::isValidUtf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> SorvAsciiText(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (b >= 0x80) return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// --- SorvTlv ---

int SorvTlv::encode(std::vector<uint8_t>& out) const {
  put16(out, wTlvT);
  return 0;
}

int SorvTlv::decode(std::span<const uint8_t>& in) {
  if (in.size() < 2) return -1;
  const uint16_t length = static_cast<uint16_t>(in[0] << 8 | in[1]);
  const std::span<const uint8_t> rest = in.subspan(2);
  if (rest.size() < length) {
    // Typed and generic records fail quietly: the reader of the list reports the failure.
    if (typeid(*this) == typeid(SorvTlv)) {
      SORV_LOG(1, "length error,piLen=%d,wTlvL=%d", static_cast<int>(rest.size()), static_cast<int>(wTlvT));
    }
    return -1;
  }
  // `in` later moves by the stated length, not by what decodeValue used, so a value longer than
  // the class knows still ends at the next tag. It is assigned after success, which leaves it
  // untouched on failure.
  const int rc = decodeValue(rest.first(length));
  if (rc != 0) return rc;
  in = rest.subspan(length);
  return 0;
}

int SorvTlv::decodeValue(std::span<const uint8_t>) { return 0; }

std::string SorvTlv::getTlvTagString() const { return SorvFormat("0x%x", static_cast<unsigned>(wTlvT)); }

std::unique_ptr<SorvTlv> SorvTlv::copy() const { return std::make_unique<SorvTlv>(wTlvT); }

// --- SorvTlv_Buff ---

int SorvTlv_Buff::encode(std::vector<uint8_t>& out) const {
  // Size known up front: the head and the value go straight to the output.
  const size_t n = acSigBuff.size();
  // Checked before the first append, so a refused record leaves `out` as it was.
  if (n > kMaxCount) {
    SORV_LOG(1, "tlv %s value too long: %zu bytes", getTlvTagString().c_str(), n);
    return -1;
  }
  const uint8_t head[4] = {static_cast<uint8_t>(wTlvT >> 8), static_cast<uint8_t>(wTlvT), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)};
  out.insert(out.end(), head, head + 4);
  out.insert(out.end(), acSigBuff.begin(), acSigBuff.end());
  if (wTlvT == 0x104) {
    // The server's session context: echoed back, never shown.
    SORV_LOG(4, "0x104 %s", SorvRedacted(acSigBuff).c_str());
  }
  return 0;
}

int SorvTlv_Buff::decodeValue(std::span<const uint8_t> value) {
  acSigBuff.assign(value.begin(), value.end());
  if (wTlvT == 0x104) SORV_LOG(4, "0x104 %s", SorvRedacted(acSigBuff).c_str());
  return 0;
}

// --- SorvTlv_String ---

int SorvTlv_String::encode(std::vector<uint8_t>& out) const {
  SorvTlvWriter w(out, wTlvT);
  if (sString) w.bytes(std::span(reinterpret_cast<const uint8_t*>(sString->data()), sString->size()));
  return w.finish();
}

int SorvTlv_String::decodeValue(std::span<const uint8_t> value) {
  // Ill-formed text gives none but still returns 0, so one bad string does not stop the reading of
  // the list.
  sString = SorvUtf8Text(value);
  return 0;
}

// --- SorvTlvWriter ---

int SorvTlvWriter::finishSlow() {
  // Moves the buffered rest out first, so that the size of out_ covers the whole record. Nothing
  // else may append to the vector between the constructor and here, or its bytes would be counted
  // as value.
  spill();
  const size_t valueLength = out_.size() - start_ - 4;
  if (!ok_ || valueLength > kMaxCount) {
    // Cuts back to where this record began; records written earlier stay.
    out_.resize(start_);
    return -1;
  }
  // Overwrites the constructor's zeros: a 300-byte value gives 01 2c.
  out_[start_ + 2] = static_cast<uint8_t>(valueLength >> 8);
  out_[start_ + 3] = static_cast<uint8_t>(valueLength);
  return 0;
}

// --- SorvTlvReader ---

bool SorvTlvReader::skip(size_t n) {
  if (in_.size() < n) return false;
  in_ = in_.subspan(n);
  return true;
}

bool SorvTlvReader::bytes(size_t n, std::vector<uint8_t>& v) {
  if (in_.size() < n) return false;
  v.assign(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
  in_ = in_.subspan(n);
  return true;
}

namespace {

// A count of `width` bytes, then that many bytes, both inside `in`; `in` moves only on success.
bool counted(std::span<const uint8_t>& in, int width, std::span<const uint8_t>& field) {
  if (in.size() < static_cast<size_t>(width)) return false;
  // Callers pass a width of 1 or 2. With width 2, bytes 00 05 give n = 5; if 4 bytes follow, the
  // read fails.
  const size_t n = width == 1 ? in[0] : static_cast<size_t>(in[0] << 8 | in[1]);
  const std::span<const uint8_t> rest = in.subspan(static_cast<size_t>(width));
  if (rest.size() < n) return false;
  field = rest.first(n);
  in = rest.subspan(n);
  return true;
}

}  // namespace

bool SorvTlvReader::bytes16(std::vector<uint8_t>& v) {
  std::span<const uint8_t> field;
  // Passes in_ itself, so success also advances the reader; `field` is a view and is copied out
  // below.
  if (!counted(in_, 2, field)) return false;
  v.assign(field.begin(), field.end());
  return true;
}

bool SorvTlvReader::text16(std::optional<std::string>& v) {
  std::span<const uint8_t> field;
  if (!counted(in_, 2, field)) return false;
  v = SorvUtf8Text(field);
  return true;
}

bool SorvTlvReader::ascii16(std::optional<std::string>& v) {
  std::span<const uint8_t> field;
  if (!counted(in_, 2, field)) return false;
  v = SorvAsciiText(field);
  return true;
}

bool SorvTlvReader::text8(std::optional<std::string>& v) {
  std::span<const uint8_t> field;
  if (!counted(in_, 1, field)) return false;
  v = SorvUtf8Text(field);
  return true;
}

bool SorvTlvReader::ascii8(std::optional<std::string>& v) {
  std::span<const uint8_t> field;
  if (!counted(in_, 1, field)) return false;
  v = SorvAsciiText(field);
  return true;
}

}  // namespace sorvel
