/*
 * Decodes Kzo fields from a byte buffer with one moving cursor. Reads such as readString match the
 * head at the cursor by tag, then take the payload its type calls for; an absent field leaves the
 * cursor in place, so the next read can try the same head. Nested values go through readAnything,
 * which picks the reader from an element description. The levels share the cursor, the last head
 * seen and failed_; once that flag is set no further head is found, which stops the nested loops.
 */
#include "push/kzo/YrkKzoInputStream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/text/Hex.h"
#include "platform/text/Utf8.h"
#include "push/kzo/KzoLog.h"
#include "push/kzo/YrkKzoObject.h"

namespace yrk {
namespace {
constexpr std::string_view kRequired = "!required";
constexpr const char* kReadBytes = "-[YrkKzoInputStream readBytes:]";

// Most texts are ASCII: eight bytes at a time spares the full UTF-8 check.
bool isAscii(std::string_view s) {
  // ORs all bytes together, so one byte of 0x80 or more leaves its top bit set for the mask. An
  // 11-byte text takes one 8-byte word and three single bytes; the mask covers every byte
  // position, so byte order does not matter.
  size_t i = 0;
  uint64_t any = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  for (; i < s.size(); ++i) any |= static_cast<uint8_t>(s[i]);
  return (any & 0x8080808080808080ULL) == 0;
}
}  // namespace

std::optional<YrkKzoInputStream> YrkKzoInputStream::streamWithData(std::shared_ptr<const std::vector<uint8_t>> data) {
  if (!data) return std::nullopt;
  YrkKzoInputStream in{std::span<const uint8_t>(*data)};
  // The span points into the vector, not at the shared pointer, so moving the pointer keeps it
  // valid.
  in.dataHolders_ = std::move(data);
  return in;
}

std::string YrkKzoInputStream::description() const {
  if (cursor_ > streamSize_) {
    kzoCheckFailed("-[YrkKzoStream description]", 1, "_cursor <= originData.length");
    return platform::hexString(std::span<const uint8_t>(streamBuffer_, streamSize_)) + " ^" + std::to_string(cursor_);
  }
  return platform::hexString(std::span<const uint8_t>(streamBuffer_, cursor_)) + " ^" + std::to_string(cursor_) + " " +
         platform::hexString(std::span<const uint8_t>(streamBuffer_ + cursor_, streamSize_ - cursor_));
}

void YrkKzoInputStream::missingField(const char* operation) { kzoCheckFailed(operation, 1, kRequired); }

void YrkKzoInputStream::badNumberType() { kzoCheckFailed("-[YrkKzoInputStream readNumber:required:]", 2, "0"); }

// Always returns true, so shortInput(n) can stand as the condition of an early return. It does not
// set failed_: with the cursor at the end, later reads simply find no head.
bool YrkKzoInputStream::shortInputSlow(size_t n) {
  kzoCheckFailed(kReadBytes, 1, "_cursor + length <= _streamSize");
  cursor_ = streamSize_;
  return true;
}

float YrkKzoInputStream::readFloat() { return std::bit_cast<float>(takeBig<uint32_t>()); }
double YrkKzoInputStream::readDouble() { return std::bit_cast<double>(takeBig<uint64_t>()); }

int64_t YrkKzoInputStream::readInt(int32_t tag) {
  constexpr const char* kOp = "-[YrkKzoInputStream readInt:]";
  if (!readHead()) return 0;
  if (headTag_ != tag) kzoCheckFailed(kOp, 1, "_headTag == tag");
  switch (headType_) {
    case kKzoInt1: return readInt1();
    case kKzoInt2: return readInt2();
    case kKzoInt4: return readInt4();
    case kKzoInt8: return readInt8();
    case kKzoZero: return 0;
    default: kzoCheckFailed(kOp, 2, "0"); return 0;
  }
}

float YrkKzoInputStream::readFloat(int32_t tag) {
  constexpr const char* kOp = "-[YrkKzoInputStream readFloat:]";
  if (!readHead()) return 0;
  if (headTag_ != tag) kzoCheckFailed(kOp, 1, "_headTag == tag");
  if (headType_ != kKzoFloat) kzoCheckFailed(kOp, 2, "_headType == (4)");
  return readFloat();
}

double YrkKzoInputStream::readDouble(int32_t tag) {
  constexpr const char* kOp = "-[YrkKzoInputStream readDouble:]";
  if (!readHead()) return 0;
  if (headTag_ != tag) kzoCheckFailed(kOp, 1, "_headTag == tag");
  if (headType_ != kKzoDouble) kzoCheckFailed(kOp, 2, "_headType == (5)");
  return readDouble();
}

// Takes the counts that readCount's short path leaves: wider, negative, absent, or sitting in the
// last byte of the input. A truncated or wrongly typed count comes out as 0 after logging, whereas
// an absent or negative one fails the reader.
std::optional<uint64_t> YrkKzoInputStream::readCountSlow(const char* operation) {
  if (!readHead()) {
    kzoCheckFailed(operation, 10, "count != nil");
    failed_ = true;
    return std::nullopt;
  }
  if (headTag_ != 0) kzoCheckFailed("-[YrkKzoInputStream readInt:]", 1, "_headTag == tag");
  int64_t v = 0;
  switch (headType_) {
    case kKzoInt1:
      if (shortInput(1)) break;
      v = readInt1();
      break;
    case kKzoInt2:
      if (shortInput(2)) break;
      v = readInt2();
      break;
    case kKzoInt4:
      if (shortInput(4)) break;
      v = readInt4();
      break;
    case kKzoInt8:
      if (shortInput(8)) break;
      v = readInt8();
      break;
    case kKzoZero: break;
    default: kzoCheckFailed("-[YrkKzoInputStream readInt:]", 2, "0"); break;
  }
  if (v < 0) {
    kzoCheckFailed(operation, 11, "count >= 0");
    failed_ = true;
    return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

bool YrkKzoInputStream::failElement() {
  failed_ = true;
  return false;
}

std::optional<std::string> YrkKzoInputStream::readString(int32_t tag, bool required) {
  std::optional<std::string_view> view = readStringView(tag, required);
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string_view> YrkKzoInputStream::readStringView(int32_t tag, bool required) {
  constexpr const char* kOp = "-[YrkKzoInputStream readString:required:]";
  if (!takeField(tag, required, kOp)) return std::nullopt;
  size_t length;
  if (headType_ == kKzoString1) {
    if (shortInput(1)) return std::nullopt;
    length = streamBuffer_[cursor_++];
  } else if (headType_ == kKzoString4) {
    if (shortInput(4)) return std::nullopt;
    length = takeBig<uint32_t>();  // unsigned: a length never goes negative
  } else {
    kzoCheckFailed(kOp, 2, "0");
    return std::nullopt;
  }
  if (shortInput(length)) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(streamBuffer_ + cursor_), length);
  cursor_ += length;
  // The cursor has already passed the text, so invalid UTF-8 gives a present but empty string and
  // the next field still reads normally.
  if (!isAscii(text) && !platform::isValidUtf8(text)) return std::string_view();
  return text;
}

// The field is a list head, a one-byte-integer head with tag 0, a count, then raw bytes. For tag
// 2, 2D 00 00 03 AA BB CC gives AA BB CC.
std::optional<KzoBytes> YrkKzoInputStream::readData(int32_t tag, bool required) {
  constexpr const char* kOp = "-[YrkKzoInputStream readData:required:]";
  if (!takeField(tag, required, kOp)) return std::nullopt;
  if (headType_ != kKzoSimpleList) kzoCheckFailed(kOp, 2, "_headType == (13)");
  if (!readHead() || headType_ != kKzoInt1 || headTag_ != 0)
    kzoCheckFailed(kOp, 3, "_headType == (0) && _headTag == 0");
  std::optional<uint64_t> length = readCount(kOp);
  if (!length) return std::nullopt;
  if (*length > remaining()) {
    // One more than what remains is always short, so this logs and moves the cursor to the end
    // without narrowing the 64-bit length to size_t.
    shortInput(remaining() + 1);
    return std::nullopt;
  }
  return readBytes(static_cast<int64_t>(*length));
}

std::optional<std::vector<uint8_t>> YrkKzoInputStream::readBytes(int64_t n) {
  // Tested before the unsigned cast, which would turn -1 into a huge length and push the cursor to
  // the end.
  if (n < 0) {
    kzoCheckFailed(kReadBytes, 2, "length >= 0");
    return std::nullopt;
  }
  if (shortInput(static_cast<uint64_t>(n))) return std::nullopt;
  std::vector<uint8_t> out(streamBuffer_ + cursor_, streamBuffer_ + cursor_ + n);
  cursor_ += static_cast<size_t>(n);
  return out;
}

// Clamping makes a skip of 10 with 4 bytes left move 4; zero and negative amounts are ignored, so
// the cursor never moves back.
void YrkKzoInputStream::skip(int64_t n) {
  if (n <= 0) return;
  cursor_ += static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), remaining()));
}

// After true, the caller must test atStructureEnd and, when that is false, read the fields and
// call endStructure, as readStructureBody does.
bool YrkKzoInputStream::beginStructure(int32_t tag, bool required) {
  constexpr const char* kOp = "-[YrkKzoInputStream readObject:required:description:]";
  if (!takeField(tag, required, kOp)) return false;
  // Read on as if a structure had begun.
  if (headType_ != kKzoStructBegin) kzoCheckFailed(kOp, 2, "_headType == (10)");
  return true;
}

// Moves only past a matching end head. peek still updates headType_ and headTag_ on a mismatch,
// but the cursor stays, so the first field read sees the same head.
bool YrkKzoInputStream::atStructureEnd() {
  size_t length;
  if (peek(length) && headTag_ == 0 && headType_ == kKzoStructEnd) {
    cursor_ += length;
    return true;
  }
  return false;
}

// Skips by head type alone and counts nesting instead of recursing: with one nested structure
// left, depth goes 1, 2, 1, 0. Entries of lists and maps have heads of their own, so the loop
// handles them like other fields.
void YrkKzoInputStream::endStructure() {
  constexpr const char* kOp = "-[YrkKzoInputStream skipToStructEnd]";
  uint64_t depth = 1;
  while (depth > 0 && readHead()) {
    switch (headType_) {
      case kKzoInt1: skip(1); break;
      case kKzoInt2: skip(2); break;
      case kKzoInt4:
      case kKzoFloat: skip(4); break;
      case kKzoInt8:
      case kKzoDouble: skip(8); break;
      case kKzoString1:
        // The length byte is not consumed yet, hence the 1: a length of 5 skips 6.
        if (remaining() >= 1) skip(1 + int64_t{streamBuffer_[cursor_]});
        else skip(1);
        break;
      case kKzoString4:
        if (remaining() >= 4) skip(int64_t{takeBig<uint32_t>()});
        else skip(4);
        break;
      case kKzoMap:
      case kKzoList: readInt(0); break;  // the entries follow as ordinary fields
      case kKzoStructBegin: ++depth; break;
      case kKzoStructEnd: --depth; break;
      case kKzoZero: break;
      // Raw bytes carry no heads of their own, so their count is needed to step over them.
      case kKzoSimpleList: {
        if (!readHead() || headType_ != kKzoInt1 || headTag_ != 0) {
          kzoCheckFailed(kOp, 1, "_headType == (0) && _headTag == 0");
        }
        std::optional<uint64_t> length = readCount(kOp);
        if (!length) return;
        skip(static_cast<int64_t>(std::min<uint64_t>(*length, remaining())));
        break;
      }
      default: kzoCheckFailed(kOp, 2, "0"); break;
    }
  }
  // On a normal finish the last head read is the closing one. At the end of the input headType_
  // keeps its earlier value, so running out after another kind of head is logged.
  if (headType_ != kKzoStructEnd) kzoCheckFailed(kOp, 3, "_headType == (11)");
}

void YrkKzoInputStream::notAList() {
  kzoCheckFailed("-[YrkKzoInputStream readArray:required:description:]", 2, "_headType == (9)");
}

std::shared_ptr<YrkKzoObject> YrkKzoInputStream::readObject(int32_t tag, bool required, const KzoClass& description) {
  if (description.kind != KzoClass::Kind::Object || !description.make) {
    kzoCheckFailed("-[YrkKzoInputStream readObject:required:description:]", 3, "0");
    return nullptr;
  }
  if (!beginStructure(tag, required)) return nullptr;
  std::shared_ptr<YrkKzoObject> object = description.make();
  // An empty structure keeps the defaults; otherwise endStructure drops the fields that unpack did
  // not take.
  if (!atStructureEnd()) {
    object->unpack(*this);
    endStructure();
  }
  if (failed_) return nullptr;
  return object;
}

std::optional<KzoList> YrkKzoInputStream::readArray(int32_t tag, bool required, const KzoDescription* elements) {
  std::optional<uint64_t> count = beginList(tag, required);
  if (!count) return std::nullopt;
  KzoList list;
  // Every element needs at least a head byte, so a count of a million with 20 bytes left reserves
  // 20.
  list.reserve(static_cast<size_t>(std::min<uint64_t>(*count, remaining())));
  for (uint64_t i = 0; i < *count; ++i) {
    std::optional<KzoValue> e = readAnything(0, true, elements);
    if (!e) {
      failElement();
      return std::nullopt;
    }
    list.push_back(std::move(*e));
  }
  return list;
}

std::optional<KzoMap> YrkKzoInputStream::readDictionary(int32_t tag, bool required, const YrkKzoPair& description) {
  constexpr const char* kOp = "-[YrkKzoInputStream readDictionary:required:description:]";
  if (!takeField(tag, required, kOp)) return std::nullopt;
  if (headType_ != kKzoMap) kzoCheckFailed(kOp, 2, "_headType == (8)");
  std::optional<uint64_t> count = readCount(kOp);
  if (!count) return std::nullopt;
  const KzoDescription* keyDescription = description.key ? &*description.key : nullptr;
  const KzoDescription* valueDescription = description.value ? &*description.value : nullptr;
  KzoMap map;
  for (uint64_t i = 0; i < *count; ++i) {
    // Each entry is a key with tag 0 followed by a value with tag 1.
    std::optional<KzoValue> key = readAnything(0, true, keyDescription);
    if (!key) {
      failElement();
      return std::nullopt;
    }
    std::optional<KzoValue> value = readAnything(1, true, valueDescription);
    if (!value) continue;  // an entry without its value is left out
    // Pushed together, after both reads, so keys[i] belongs to values[i]. Repeated keys are all
    // kept, in input order.
    map.keys.push_back(std::move(*key));
    map.values.push_back(std::move(*value));
  }
  return map;
}

// Picks the reader: a pair with a key is a map, a pair without one a list, and a class a single
// value. Nested descriptions come back here through readArray and readDictionary.
std::optional<KzoValue> YrkKzoInputStream::readAnything(int32_t tag, bool required, const KzoDescription* description) {
  constexpr const char* kOp = "-[YrkKzoInputStream readAnything:required:description:]";
  if (!description || failed_) {
    if (!failed_) kzoCheckFailed(kOp, 1, "0");
    return std::nullopt;
  }
  if (const auto* pair = std::get_if<std::shared_ptr<const YrkKzoPair>>(description)) {
    if (!*pair) {
      kzoCheckFailed(kOp, 1, "0");
      return std::nullopt;
    }
    if ((*pair)->key) {
      auto map = readDictionary(tag, required, **pair);
      if (!map) return std::nullopt;
      return KzoValue(std::move(*map));
    }
    auto list = readArray(tag, required, (*pair)->value ? &*(*pair)->value : nullptr);
    if (!list) return std::nullopt;
    return KzoValue(std::move(*list));
  }
  const KzoClass& cls = std::get<KzoClass>(*description);
  switch (cls.kind) {
    case KzoClass::Kind::Number:
      if (auto n = readNumber(tag, required)) return KzoValue(*n);
      return std::nullopt;
    case KzoClass::Kind::String:
      if (auto s = readString(tag, required)) return KzoValue(std::move(*s));
      return std::nullopt;
    case KzoClass::Kind::Data:
      if (auto d = readData(tag, required)) return KzoValue(std::move(*d));
      return std::nullopt;
    case KzoClass::Kind::Object:
      if (auto o = readObject(tag, required, cls)) return KzoValue(std::move(o));
      return std::nullopt;
    case KzoClass::Kind::Unknown: break;
  }
  kzoCheckFailed(kOp, 2, "0");
  return std::nullopt;
}

}  // namespace yrk
