#pragma once
// Writes Kzo fields into one growing buffer (4096 bytes to start, doubled when short), so a message is
// built without an allocation per field. Nested objects are written in place between their begin and end
// heads.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "push/kzo/KzoValue.h"
#include "push/kzo/YrkKzoStream.h"

namespace yrk {

class YrkKzoObject;

class YrkKzoOutputStream : public YrkKzoStream {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  YrkKzoOutputStream() : YrkKzoOutputStream(static_cast<int64_t>(kDefaultCapacity)) {}  // `stream`
  explicit YrkKzoOutputStream(int64_t bufferSize);  // `initWithBufferSize:`; below 1 becomes 1
  static YrkKzoOutputStream streamWithCapability(int64_t n) { return YrkKzoOutputStream(n + 64); }
  ~YrkKzoOutputStream();
  YrkKzoOutputStream(YrkKzoOutputStream&& other) noexcept;
  YrkKzoOutputStream& operator=(YrkKzoOutputStream&& other) noexcept;
  YrkKzoOutputStream(const YrkKzoOutputStream&) = delete;
  YrkKzoOutputStream& operator=(const YrkKzoOutputStream&) = delete;

  // Everything written so far.
  std::vector<uint8_t> data() const { return std::vector<uint8_t>(buffer_, buffer_ + cursor_); }
  std::span<const uint8_t> bytes() const { return {buffer_, cursor_}; }
  // Starts over, keeping the buffer.
  void clear() { cursor_ = 0; }
  std::string description() const;

  // Bare parts, no head.
  [[gnu::always_inline]] void writeTag(int32_t tag, uint8_t type) { done(putHead(room(2), tag, type)); }
  void writeInt1(uint8_t v) { done(putBig(room(1), v)); }
  void writeInt2(uint16_t v) { done(putBig(room(2), v)); }
  void writeInt4(uint32_t v) { done(putBig(room(4), v)); }
  void writeInt8(uint64_t v) { done(putBig(room(8), v)); }
  void writeBytes(const void* bytes, size_t size) {
    if (size == 0) return;
    std::memcpy(room(size), bytes, size);
    cursor_ += size;
  }
  void fillWithZero(size_t n) {
    if (n == 0) return;
    std::memset(room(n), 0, n);
    cursor_ += n;
  }

  // Fields. Each makes room once for head and payload. Integers are the most common field: always inline.
  [[gnu::always_inline]] void writeInt(int64_t v, int32_t tag) {
    uint8_t* p = room(10);
    if (v == static_cast<int8_t>(v)) {
      p = v == 0 ? putHead(p, tag, kKzoZero) : putBig(putHead(p, tag, kKzoInt1), static_cast<uint8_t>(v));
    } else if (v == static_cast<int16_t>(v)) {
      p = putBig(putHead(p, tag, kKzoInt2), static_cast<uint16_t>(v));
    } else if (v == static_cast<int32_t>(v)) {
      p = putBig(putHead(p, tag, kKzoInt4), static_cast<uint32_t>(v));
    } else {
      p = putBig(putHead(p, tag, kKzoInt8), static_cast<uint64_t>(v));
    }
    done(p);
  }
  void writeFloat(float v, int32_t tag);
  void writeDouble(double v, int32_t tag);
  void writeString(std::string_view v, int32_t tag) {
    uint8_t* p = room(6 + v.size());
    if (v.size() < 256) {
      p = putBig(putHead(p, tag, kKzoString1), static_cast<uint8_t>(v.size()));
    } else {
      p = putBig(putHead(p, tag, kKzoString4), static_cast<uint32_t>(v.size()));
    }
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    done(p + v.size());
  }
  void writeData(std::span<const uint8_t> v, int32_t tag);
  void writeObject(const YrkKzoObject& v, int32_t tag);

  // The forms that take an absent value: nothing is written, and a required field logs its failed check.
  void writeString(const std::optional<std::string>& v, int32_t tag, bool required);
  void writeData(const std::optional<KzoBytes>& v, int32_t tag, bool required);
  void writeObject(const YrkKzoObject* v, int32_t tag, bool required);
  void writeArray(const KzoList* v, int32_t tag, bool required);
  void writeDictionary(const KzoMap* v, int32_t tag, bool required);
  void writeNumber(const KzoNumber* v, int32_t tag, bool required);
  // Map, list, number, Kzo object, text or data, by the value's kind.
  void writeAnything(const KzoValue* v, int32_t tag, bool required);

  // A list of Kzo objects of one class, every element required.
  template <class T>
  void writeObjectList(const std::vector<T>& list, int32_t tag) {
    writeTag(tag, kKzoList);
    writeInt(static_cast<int64_t>(list.size()), 0);
    for (const T& e : list) writeObject(e, 0);
  }

 private:
  // A pointer to at least n free bytes at the cursor.
  [[gnu::always_inline]] uint8_t* room(size_t n) {
    if (streamSize_ - cursor_ < n) grow(n);
    return buffer_ + cursor_;
  }
  void grow(size_t n);
  [[gnu::always_inline]] void done(uint8_t* end) { cursor_ = static_cast<size_t>(end - buffer_); }
  // Unchecked writers into room already made; each returns the end of what it wrote.
  [[gnu::always_inline]] static uint8_t* putHead(uint8_t* p, int32_t tag, uint8_t type) {
    if (tag < 15) {
      *p++ = static_cast<uint8_t>((static_cast<uint32_t>(tag) << 4) | type);
    } else {
      *p++ = static_cast<uint8_t>(0xF0 | type);
      *p++ = static_cast<uint8_t>(tag);
    }
    return p;
  }
  template <class U>
  [[gnu::always_inline]] static uint8_t* putBig(uint8_t* p, U v) {
    return kzoStoreBig(p, v);
  }

  uint8_t* buffer_ = nullptr;
};

}  // namespace yrk
