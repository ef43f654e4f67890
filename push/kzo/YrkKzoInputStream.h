#pragma once
// Reads Kzo fields strictly in order: a field is found only when it is the very next one at its level, so
// readers ask for tags in ascending order. Nothing is ever read past the end of the input, and nothing is
// allocated from a count or length alone. Checks that fail are logged and reading goes on, except where
// the input is damaged beyond use (a list element or map key that cannot be read, a negative count or
// length): then the reader is `failed()`, every later read yields nothing, and the top-level object is lost.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "push/kzo/KzoValue.h"
#include "push/kzo/YrkKzoPair.h"
#include "push/kzo/YrkKzoStream.h"

namespace yrk {

class YrkKzoInputStream : public YrkKzoStream {
 public:
  // A reader over bytes it does not own; they must outlive it.
  explicit YrkKzoInputStream(std::span<const uint8_t> bytes) {
    streamBuffer_ = bytes.data();
    streamSize_ = bytes.size();
  }
  // A reader that keeps `data` alive for as long as it lives; nothing without data.
  static std::optional<YrkKzoInputStream> streamWithData(std::shared_ptr<const std::vector<uint8_t>> data);

  int32_t headType() const { return headType_; }
  int32_t headTag() const { return headTag_; }
  // The input was damaged beyond use; see above.
  bool failed() const { return failed_; }
  // A copy of the whole input.
  std::vector<uint8_t> data() const { return std::vector<uint8_t>(streamBuffer_, streamBuffer_ + streamSize_); }
  // "<bytes before> ^cursor <bytes after>", for debugging.
  std::string description() const;

  // The head at the cursor into headType/headTag; false at the end of the input (or when failed), which
  // leaves both as they were. `readHead` also moves past it.
  bool peakHead() {
    size_t ignored;
    return peek(ignored);
  }
  bool readHead() {
    size_t length;
    if (!peek(length)) return false;
    cursor_ += length;
    return true;
  }

  // Bare payloads. Short input yields 0, is logged, and leaves the cursor at the end.
  int8_t readInt1() { return static_cast<int8_t>(takeBig<uint8_t>()); }
  int16_t readInt2() { return static_cast<int16_t>(takeBig<uint16_t>()); }
  int32_t readInt4() { return static_cast<int32_t>(takeBig<uint32_t>()); }
  int64_t readInt8() { return static_cast<int64_t>(takeBig<uint64_t>()); }
  float readFloat();
  double readDouble();

  // An integer field; always takes the next head (a wrong tag is logged, the value is read all the same).
  // 0 at the end of the input.
  int64_t readInt(int32_t tag);
  float readFloat(int32_t tag);
  double readDouble(int32_t tag);

  // Typed field reads: nothing when the next head does not carry `tag` (logged when required).
  [[gnu::always_inline]] std::optional<KzoNumber> readNumber(int32_t tag, bool required) {
    if (!takeField(tag, required, "-[YrkKzoInputStream readNumber:required:]")) return std::nullopt;
    switch (headType_) {
      case kKzoInt1:
        if (shortInput(1)) return std::nullopt;
        return KzoNumber::ofInteger(readInt1());
      case kKzoInt2:
        if (shortInput(2)) return std::nullopt;
        return KzoNumber::ofInteger(readInt2());
      case kKzoInt4:
        if (shortInput(4)) return std::nullopt;
        return KzoNumber::ofInteger(readInt4());
      case kKzoInt8:
        if (shortInput(8)) return std::nullopt;
        return KzoNumber::ofInteger(readInt8());
      case kKzoFloat:
        if (shortInput(4)) return std::nullopt;
        return KzoNumber::ofFloat(readFloat());
      case kKzoDouble:
        if (shortInput(8)) return std::nullopt;
        return KzoNumber::ofDouble(readDouble());
      case kKzoZero: return KzoNumber::ofInteger(0);
      default: badNumberType(); return std::nullopt;
    }
  }
  std::optional<std::string> readString(int32_t tag, bool required);
  // The same as a view into the input (valid while the input lives); no copy.
  std::optional<std::string_view> readStringView(int32_t tag, bool required);
  std::optional<KzoBytes> readData(int32_t tag, bool required);
  std::shared_ptr<YrkKzoObject> readObject(int32_t tag, bool required, const KzoClass& description);
  std::optional<KzoList> readArray(int32_t tag, bool required, const KzoDescription* elements);
  std::optional<KzoMap> readDictionary(int32_t tag, bool required, const YrkKzoPair& description);
  std::optional<KzoValue> readAnything(int32_t tag, bool required, const KzoDescription* description);

  // A structure field read into `out`, which the caller gives in its default state. False when absent.
  template <class T>
  bool readObjectInto(T& out, int32_t tag, bool required) {
    if (!beginStructure(tag, required)) return false;
    readStructureBody(out);
    return !failed_;
  }
  // After `beginStructure`: the fields of `out` (a default instance), then the rest up to the structure's end.
  template <class T>
  void readStructureBody(T& out) {
    if (!atStructureEnd()) {
      out.unpack(*this);
      endStructure();
    }
  }
  // A list field of Kzo objects of class T (every element required; one missing fails the reader).
  template <class T>
  bool readObjectList(std::vector<T>& out, int32_t tag, bool required) {
    std::optional<uint64_t> count = beginList(tag, required);
    if (!count) return false;
    // Every element takes at least its begin and end heads, so the input bounds the reservation.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(*count, remaining() / 2)));
    for (uint64_t i = 0; i < *count; ++i) {
      if (!readObjectInto(out.emplace_back(), 0, true)) return failElement();
    }
    return true;
  }

  // The next n bytes; nothing (logged) when fewer remain, and the cursor then goes to the end.
  std::optional<std::vector<uint8_t>> readBytes(int64_t n);
  std::optional<KzoBytes> readDataWithSize(int64_t n) { return readBytes(n); }
  // Moves the cursor n bytes, never past the end.
  void skip(int64_t n);

  size_t remaining() const { return streamSize_ - cursor_; }

  // Pieces of the field reads, public for the typed readers above.
  bool beginStructure(int32_t tag, bool required);
  bool atStructureEnd();
  void endStructure();  // skips what is left of the structure, up to and including its end head
  [[gnu::always_inline]] std::optional<uint64_t> beginList(int32_t tag, bool required) {
    constexpr const char* kOp = "-[YrkKzoInputStream readArray:required:description:]";
    if (!takeField(tag, required, kOp)) return std::nullopt;
    if (headType_ != kKzoList) notAList();
    return readCount(kOp);
  }
  void notAList();
  bool failElement();

 private:
  [[gnu::always_inline]] bool peek(size_t& length) {
    if (failed_ || cursor_ >= streamSize_) return false;
    const uint8_t b = streamBuffer_[cursor_];
    if (b < 0xF0) {
      headType_ = b & 0x0F;
      headTag_ = b >> 4;
      length = 1;
      return true;
    }
    if (streamSize_ - cursor_ < 2) return false;
    headType_ = b & 0x0F;
    headTag_ = streamBuffer_[cursor_ + 1];
    length = 2;
    return true;
  }
  // Reads the head when it carries `tag`; otherwise leaves the cursor and logs a missing required field.
  // Inline: every field read starts here.
  [[gnu::always_inline]] bool takeField(int32_t tag, bool required, const char* operation) {
    size_t length;
    if (!peek(length) || headTag_ != tag) {
      if (required) missingField(operation);
      return false;
    }
    cursor_ += length;
    return true;
  }
  void missingField(const char* operation);
  void badNumberType();
  // A count or length (an integer field with tag 0): nothing, and the reader failed, when negative or absent.
  [[gnu::always_inline]] std::optional<uint64_t> readCount(const char* operation) {
    // Short counts (zero or one byte, the common case) without the general path.
    if (!failed_ && cursor_ + 1 < streamSize_) {
      const uint8_t b = streamBuffer_[cursor_];
      if (b == kKzoZero) {
        cursor_ += 1;
        headType_ = kKzoZero;
        headTag_ = 0;
        return 0;
      }
      if (b == kKzoInt1 && static_cast<int8_t>(streamBuffer_[cursor_ + 1]) >= 0) {
        headType_ = kKzoInt1;
        headTag_ = 0;
        const uint64_t v = streamBuffer_[cursor_ + 1];
        cursor_ += 2;
        return v;
      }
    }
    return readCountSlow(operation);
  }
  std::optional<uint64_t> readCountSlow(const char* operation);
  bool shortInput(size_t n) { return remaining() < n && shortInputSlow(n); }
  bool shortInputSlow(size_t n);
  template <class U>
  U takeBig() {
    if (remaining() < sizeof(U)) {
      shortInput(sizeof(U));
      return 0;
    }
    const U v = kzoLoadBig<U>(streamBuffer_ + cursor_);
    cursor_ += sizeof(U);
    return v;
  }

  std::shared_ptr<const std::vector<uint8_t>> dataHolders_;
  int32_t headType_ = 14;
  int32_t headTag_ = 0;
  bool failed_ = false;
};

}  // namespace yrk
