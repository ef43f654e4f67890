/*
 * Appends tagged fields to one heap buffer. A write gets space from room(), which calls grow()
 * when the buffer is short, then stores at the cursor and moves it on. Lists and maps are a head,
 * a count and then elements sent back through writeAnything, which picks the writer by the value's
 * kind, so nested values recurse into the same buffer.
 */
#include "push/kzo/YrkKzoOutputStream.h"

#include <bit>
#include <cstdlib>
#include <new>
#include <utility>

#include "platform/text/Hex.h"
#include "push/kzo/KzoLog.h"
#include "push/kzo/YrkKzoObject.h"

namespace yrk {
namespace {
constexpr std::string_view kRequired = "!required";
}

YrkKzoOutputStream::YrkKzoOutputStream(int64_t bufferSize) {
  // At least one byte, because grow() doubles the capacity and zero would stay zero.
  const size_t capacity = bufferSize < 1 ? 1 : static_cast<size_t>(bufferSize);
  buffer_ = static_cast<uint8_t*>(std::malloc(capacity));
  if (!buffer_) {
    kzoCheckFailed("-[YrkKzoOutputStream initWithBufferSize:]", 1, "_streamBuffer");
    throw std::bad_alloc();
  }
  // Both pointers hold the same address and must change together; the destructor frees it through
  // buffer_ alone.
  streamBuffer_ = buffer_;
  streamSize_ = capacity;
}

YrkKzoOutputStream::~YrkKzoOutputStream() { std::free(buffer_); }

// buffer_ is still null from its initializer here, so the free() inside the assignment does
// nothing.
YrkKzoOutputStream::YrkKzoOutputStream(YrkKzoOutputStream&& other) noexcept { *this = std::move(other); }

YrkKzoOutputStream& YrkKzoOutputStream::operator=(YrkKzoOutputStream&& other) noexcept {
  if (this != &other) {
    std::free(buffer_);
    // The source ends up with no buffer and zero capacity. A later write to it reaches grow(),
    // which restarts from one byte, and realloc on null acts as malloc.
    buffer_ = std::exchange(other.buffer_, nullptr);
    streamBuffer_ = std::exchange(other.streamBuffer_, nullptr);
    streamSize_ = std::exchange(other.streamSize_, 0);
    cursor_ = std::exchange(other.cursor_, 0);
  }
  return *this;
}

void YrkKzoOutputStream::grow(size_t n) {
  constexpr std::string_view kOp = "-[YrkKzoOutputStream checkBufferSize:]";
  size_t capacity = streamSize_;
  if (capacity == 0) {
    kzoCheckFailed(kOp, 1, "_streamSize != 0");
    capacity = 1;
  }
  // Comparing free space, not cursor_ + n, keeps a huge n from wrapping the sum. With capacity
  // 4096, cursor 4090 and n 10, only 6 bytes are free, so one doubling to 8192 is enough.
  while (capacity - cursor_ < n) {
    // One more doubling past this point would wrap size_t.
    if (capacity > SIZE_MAX / 2) {
      kzoCheckFailed(kOp, 2, "_streamBuffer");
      throw std::bad_alloc();
    }
    capacity *= 2;
  }
  // The result goes to a separate variable because a failed realloc leaves the old block
  // allocated, and buffer_ must still own it when the exception leaves. On success the block may
  // move, so pointers taken earlier from room() are stale.
  auto* bigger = static_cast<uint8_t*>(std::realloc(buffer_, capacity));
  if (!bigger) {
    kzoCheckFailed(kOp, 2, "_streamBuffer");
    throw std::bad_alloc();
  }
  buffer_ = bigger;
  streamBuffer_ = bigger;
  streamSize_ = capacity;
}

std::string YrkKzoOutputStream::description() const {
  return platform::hexString(bytes()) + " ^" + std::to_string(cursor_) + " ";
}

void YrkKzoOutputStream::writeFloat(float v, int32_t tag) {
  writeTag(tag, kKzoFloat);
  // The bits are stored unchanged, so negative zero and NaN survive; unlike writeInt, zero gets no
  // shorter form.
  writeInt4(std::bit_cast<uint32_t>(v));
}

void YrkKzoOutputStream::writeDouble(double v, int32_t tag) {
  writeTag(tag, kKzoDouble);
  writeInt8(std::bit_cast<uint64_t>(v));
}

// The second head gives the element type and the length is an ordinary integer field. Three bytes
// under a tag below 15 take 1 + 1 + 2 + 3 = 7 bytes.
void YrkKzoOutputStream::writeData(std::span<const uint8_t> v, int32_t tag) {
  writeTag(tag, kKzoSimpleList);
  writeTag(0, kKzoInt1);
  writeInt(static_cast<int64_t>(v.size()), 0);
  writeBytes(v.data(), v.size());
}

void YrkKzoOutputStream::writeObject(const YrkKzoObject& v, int32_t tag) {
  writeTag(tag, kKzoStructBegin);
  // No length is written ahead of the object, so the end head is what marks where its fields stop.
  v.pack(*this);
  writeTag(0, kKzoStructEnd);
}

void YrkKzoOutputStream::writeString(const std::optional<std::string>& v, int32_t tag, bool required) {
  // An empty string counts as present and is written with length zero; only nullopt is skipped.
  if (v) {
    writeString(std::string_view(*v), tag);
  } else if (required) {
    kzoCheckFailed("-[YrkKzoOutputStream writeString:tag:required:]", 1, kRequired);
  }
}

void YrkKzoOutputStream::writeData(const std::optional<KzoBytes>& v, int32_t tag, bool required) {
  if (v) {
    writeData(std::span<const uint8_t>(*v), tag);
  } else if (required) {
    kzoCheckFailed("-[YrkKzoOutputStream writeData:tag:required:]", 1, kRequired);
  }
}

void YrkKzoOutputStream::writeObject(const YrkKzoObject* v, int32_t tag, bool required) {
  if (v) {
    writeObject(*v, tag);
  } else if (required) {
    kzoCheckFailed("-[YrkKzoOutputStream writeObject:tag:required:]", 1, kRequired);
  }
}

void YrkKzoOutputStream::writeArray(const KzoList* v, int32_t tag, bool required) {
  if (!v) {
    if (required) kzoCheckFailed("-[YrkKzoOutputStream writeArray:tag:required:]", 1, kRequired);
    return;
  }
  writeTag(tag, kKzoList);
  writeInt(static_cast<int64_t>(v->size()), 0);
  for (const KzoValue& e : *v) writeAnything(&e, 0, required);
}

void YrkKzoOutputStream::writeDictionary(const KzoMap* v, int32_t tag, bool required) {
  if (!v) {
    if (required) kzoCheckFailed("-[YrkKzoOutputStream writeDictionary:tag:required:]", 1, kRequired);
    return;
  }
  writeTag(tag, kKzoMap);
  // The shorter of the two vectors sets the count, so indexing stays in range: 3 keys and 2 values
  // give 2 entries.
  const size_t n = std::min(v->keys.size(), v->values.size());
  writeInt(static_cast<int64_t>(n), 0);
  for (size_t i = 0; i < n; ++i) {
    writeAnything(&v->keys[i], 0, required);
    writeAnything(&v->values[i], 1, required);
  }
}

void YrkKzoOutputStream::writeNumber(const KzoNumber* v, int32_t tag, bool required) {
  if (!v) {
    if (required) kzoCheckFailed("-[YrkKzoOutputStream writeNumber:tag:required:]", 1, kRequired);
    return;
  }
  switch (v->kind) {
    case KzoNumber::Kind::Double: writeDouble(v->real, tag); break;
    // Float and Double share the real member; this narrows it to single precision before writing.
    case KzoNumber::Kind::Float: writeFloat(static_cast<float>(v->real), tag); break;
    case KzoNumber::Kind::Integer: writeInt(v->integer, tag); break;
  }
}

void YrkKzoOutputStream::writeAnything(const KzoValue* v, int32_t tag, bool required) {
  if (!v) {
    kzoCheckFailed("-[YrkKzoOutputStream writeAnything:tag:required:]", 1, "0");
    return;
  }
  if (const auto* m = v->get<KzoMap>()) return writeDictionary(m, tag, required);
  if (const auto* l = v->get<KzoList>()) return writeArray(l, tag, required);
  if (const auto* n = v->get<KzoNumber>()) return writeNumber(n, tag, required);
  // The shared_ptr itself may be null, so the raw pointer goes to the overload that accepts an
  // absent object.
  if (const auto* o = v->get<std::shared_ptr<YrkKzoObject>>()) return writeObject(o->get(), tag, required);
  // Text and data held in a value are present by definition, so required plays no part from here
  // on.
  if (const auto* s = v->get<std::string>()) return writeString(std::string_view(*s), tag);
  if (const auto* d = v->get<KzoBytes>()) return writeData(std::span<const uint8_t>(*d), tag);
  kzoCheckFailed("-[YrkKzoOutputStream writeAnything:tag:required:]", 2, "0");
}

}  // namespace yrk
