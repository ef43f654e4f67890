#pragma once
// Tag-length-value records: every request and reply of the login command carries its fields as a
// list of them. Wire form, big-endian: 16-bit tag, 16-bit value length, value.
//
// SorvTlv is the base of every record class: a bare record writes its tag alone and, when read,
// skips its value. SorvTlv_Buff (raw value bytes) and SorvTlv_String (UTF-8 text) serve the tags
// without a class of their own. A record class is used in one direction only: classes of the
// records the client sends keep the base's skipping decoder, classes of the records the server
// sends keep the base's tag-only encoder.
//
// Records are made, changed and read on the login library's run queue only, so their fields are
// plain members.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

// Anything that writes itself to a request and reads itself from a reply: records and packet heads.
class SorvProtocolBuff {
 public:
  virtual ~SorvProtocolBuff() = default;
  // Appends the complete wire form. 0, or negative when the values cannot be put on the wire
  // (then nothing is appended).
  [[nodiscard]] virtual int encode(std::vector<uint8_t>& out) const = 0;
  // Reads from the front of `in`, whose size is what remains of the reply. 0 on success, with `in`
  // advanced past what was read; negative on failure, with `in` unchanged.
  [[nodiscard]] virtual int decode(std::span<const uint8_t>& in) = 0;
};

class SorvTlv : public SorvProtocolBuff {
 public:
  explicit SorvTlv(uint16_t tag = 0) : wTlvT(tag) {}
  SorvTlv(const SorvTlv&) = default;
  SorvTlv& operator=(const SorvTlv&) = default;
  ~SorvTlv() override = default;

  static std::unique_ptr<SorvTlv> initWithTag(uint16_t tag) { return std::make_unique<SorvTlv>(tag); }

  // The tag alone.
  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;
  // Called just after the tag, which the list reader has taken. Reads the length, hands the value
  // to decodeValue and leaves `in` at the value's end: -1 when the length cannot be read or runs
  // past what remains, else decodeValue's result.
  [[nodiscard]] int decode(std::span<const uint8_t>& in) final;

  // "0x%x": the key of the protocol's record dictionaries.
  std::string getTlvTagString() const;
  // A new record of the same class and tag, without the value.
  virtual std::unique_ptr<SorvTlv> copy() const;

  uint16_t wTlvT = 0;

 protected:
  // Parses exactly one value; the base skips it. 0 or a negative code.
  [[nodiscard]] virtual int decodeValue(std::span<const uint8_t> value);
};

// Each record class's copy: same class and tag, nothing else.
#define SORV_TLV_COPY(Class)                       \
  std::unique_ptr<SorvTlv> copy() const override { \
    auto record = std::make_unique<Class>();       \
    record->wTlvT = wTlvT;                         \
    return record;                                 \
  }

// A record whose value is raw bytes.
class SorvTlv_Buff : public SorvTlv {
 public:
  explicit SorvTlv_Buff(uint16_t tag = 0) : SorvTlv(tag) {}
  SorvTlv_Buff(uint16_t tag, std::vector<uint8_t> value) : SorvTlv(tag), acSigBuff(std::move(value)) {}
  SORV_TLV_COPY(SorvTlv_Buff)

  // -1 when the value is longer than a 16-bit length can say.
  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;

  std::vector<uint8_t> acSigBuff;

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

// A record whose value is UTF-8 text.
class SorvTlv_String : public SorvTlv {
 public:
  explicit SorvTlv_String(uint16_t tag = 0) : SorvTlv(tag) {}
  SORV_TLV_COPY(SorvTlv_String)

  // None is written as an empty value; -1 when the text is longer than a 16-bit length can say.
  [[nodiscard]] int encode(std::vector<uint8_t>& out) const override;

  // None when the received bytes are not UTF-8.
  std::optional<std::string> sString;

 protected:
  [[nodiscard]] int decodeValue(std::span<const uint8_t> value) override;
};

// The UTF-8 text of `bytes`, or none when they are not well-formed UTF-8.
std::optional<std::string> SorvUtf8Text(std::span<const uint8_t> bytes);
// The text of `bytes` when every byte is 7-bit ASCII, else none.
std::optional<std::string> SorvAsciiText(std::span<const uint8_t> bytes);

// Writes one record: the tag and a length that is filled in by finish() from the bytes actually
// appended, so the length can never disagree with the value. A count or a total that does not fit
// in 16 bits makes finish() take the whole record back out and return -1.
//
// Fields are gathered in a small buffer of the writer's own and appended to the output in one go
// (at finish, or when the buffer fills): a login request is a few dozen records of a few fields
// each, and one append per field would cost more than the fields.
class SorvTlvWriter {
 public:
  SorvTlvWriter(std::vector<uint8_t>& out, uint16_t tag) : out_(out), start_(out.size()) {
    u16(tag);
    u16(0);
  }
  SorvTlvWriter(const SorvTlvWriter&) = delete;
  SorvTlvWriter& operator=(const SorvTlvWriter&) = delete;

  void u8(uint32_t v) {  // low 8 bits
    room(1);
    *cur_++ = static_cast<uint8_t>(v);
  }
  void u16(uint32_t v) {  // low 16 bits
    room(2);
    cur_[0] = static_cast<uint8_t>(v >> 8);
    cur_[1] = static_cast<uint8_t>(v);
    cur_ += 2;
  }
  void u32(uint32_t v) {
    room(4);
    cur_[0] = static_cast<uint8_t>(v >> 24);
    cur_[1] = static_cast<uint8_t>(v >> 16);
    cur_[2] = static_cast<uint8_t>(v >> 8);
    cur_[3] = static_cast<uint8_t>(v);
    cur_ += 4;
  }
  void bytes(std::span<const uint8_t> v) {
    if (v.size() <= static_cast<size_t>(buf_ + sizeof buf_ - cur_)) {
      copy(cur_, v.data(), v.size());
      cur_ += v.size();
      return;
    }
    spill();
    out_.insert(out_.end(), v.begin(), v.end());
  }
  // A 16-bit byte count, then the bytes.
  void bytes16(std::span<const uint8_t> v) {
    if (v.size() > 0xFFFF) {
      ok_ = false;
      return;
    }
    u16(static_cast<uint32_t>(v.size()));
    bytes(v);
  }
  // A 16-bit count of UTF-8 bytes, then the bytes; none is a count of 0.
  void text16(const std::optional<std::string>& v) {
    if (v) {
      text16(std::string_view(*v));
    } else {
      u16(0);
    }
  }
  void text16(std::string_view v) { bytes16(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size())); }
  // Marks a value the record cannot hold.
  void fail() { ok_ = false; }

  // Closes the record: 0, or -1 with the record taken back out.
  [[nodiscard]] int finish() {
    if (spilled_ || !ok_) return finishSlow();
    // The common case: the whole record is still in the buffer, head included.
    const size_t n = static_cast<size_t>(cur_ - buf_);
    const size_t valueLength = n - 4;
    buf_[2] = static_cast<uint8_t>(valueLength >> 8);
    buf_[3] = static_cast<uint8_t>(valueLength);
    out_.insert(out_.end(), buf_, cur_);
    return 0;
  }

 private:
  int finishSlow();
  // Most fields are a few bytes: fixed-size moves, overlapping where n is between two sizes, cost
  // less than a call to copy them.
  static void copy(uint8_t* to, const uint8_t* from, size_t n) {
    if (n >= 8 && n <= 16) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
      std::memcpy(to, from, n);
    }
  }
  // Makes room for a field of n <= sizeof buf_ bytes.
  void room(size_t n) {
    if (static_cast<size_t>(buf_ + sizeof buf_ - cur_) < n) spill();
  }
  void spill() {
    out_.insert(out_.end(), buf_, cur_);
    cur_ = buf_;
    spilled_ = true;
  }

  std::vector<uint8_t>& out_;
  size_t start_;
  bool ok_ = true;
  bool spilled_ = false;
  uint8_t* cur_ = buf_;
  uint8_t buf_[256];
};

// Reads the fields of one record's value. Every read checks what remains and, when too little is
// left, fails and consumes nothing.
class SorvTlvReader {
 public:
  explicit SorvTlvReader(std::span<const uint8_t> value) : in_(value) {}

  // Inline: a reply may carry a thousand tickets of three fields each.
  bool u8(uint8_t& v) {
    if (in_.empty()) return false;
    v = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  bool u16(uint16_t& v) {
    if (in_.size() < 2) return false;
    v = static_cast<uint16_t>(in_[0] << 8 | in_[1]);
    in_ = in_.subspan(2);
    return true;
  }
  bool u32(uint32_t& v) {
    if (in_.size() < 4) return false;
    v = static_cast<uint32_t>(in_[0]) << 24 | static_cast<uint32_t>(in_[1]) << 16 | static_cast<uint32_t>(in_[2]) << 8 |
        in_[3];
    in_ = in_.subspan(4);
    return true;
  }
  bool skip(size_t n);
  bool bytes(size_t n, std::vector<uint8_t>& v);
  // Exactly v.size() bytes into `v`.
  bool bytes(std::span<uint8_t> v) {
    if (in_.size() < v.size()) return false;
    if (!v.empty()) std::memcpy(v.data(), in_.data(), v.size());
    in_ = in_.subspan(v.size());
    return true;
  }
  // A 16-bit byte count, then that many bytes.
  bool bytes16(std::vector<uint8_t>& v);
  // The same field as a view into the value, copied nowhere.
  bool view16(std::span<const uint8_t>& v) {
    if (in_.size() < 2) return false;
    const size_t n = static_cast<size_t>(in_[0] << 8 | in_[1]);
    if (in_.size() - 2 < n) return false;
    v = in_.subspan(2, n);
    in_ = in_.subspan(2 + n);
    return true;
  }
  // The same read as UTF-8 (or ASCII): a readable field of invalid text gives none and succeeds.
  bool text16(std::optional<std::string>& v);
  bool ascii16(std::optional<std::string>& v);
  // An 8-bit count, then that many bytes.
  bool text8(std::optional<std::string>& v);
  bool ascii8(std::optional<std::string>& v);

  size_t left() const { return in_.size(); }

 private:
  std::span<const uint8_t> in_;
};

}  // namespace sorvel
