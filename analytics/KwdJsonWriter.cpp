#include "analytics/KwdJsonWriter.h"

#include <bit>
#include <charconv>
#include <cstdlib>

namespace {

constexpr bool keysInByteOrder() {
  for (size_t i = 1; i < kKwdJsonKeys.size(); ++i) {
    if (!(kKwdJsonKeys[i - 1] < kKwdJsonKeys[i])) return false;
  }
  return true;
}
static_assert(keysInByteOrder(), "kKwdJsonKeys must be listed once each, in byte order");

using Buffer = KwdJsonObjectWriter::Buffer;

// The bytes the platform's writer may escape: controls, quote, backslash, '/' (after '<') and the
// lead byte of U+2028/U+2029. Text without any of them is written as it stands.
constexpr std::array<bool, 256> kMayEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['/'] = t[0xE2] = true;
  return t;
}();

void appendQuoted(Buffer& out, std::string_view text) {
  for (unsigned char c : text) {
    if (kMayEscape[c]) {
      out.append(platform::jsonQuote(text));
      return;
    }
  }
  out.push('"');
  out.append(text);
  out.push('"');
}

template <typename T>
void appendInteger(Buffer& out, T value) {
  constexpr size_t kRoom = 24;  // the longest 64-bit integer with its sign, and more
  char* p = out.extend(kRoom);
  out.trim(static_cast<size_t>(p + kRoom - std::to_chars(p, p + kRoom, value).ptr));
}

void appendJson(Buffer& out, const platform::Json& value);

void appendArray(Buffer& out, const platform::Json::Array& array) {
  out.push('[');
  for (size_t i = 0; i < array.size(); ++i) {
    if (i != 0) out.push(',');
    appendJson(out, array[i]);
  }
  out.push(']');
}

void appendObject(Buffer& out, const platform::Json::Object& object) {
  out.push('{');
  bool first = true;
  for (const auto& [k, v] : object) {
    if (!first) out.push(',');
    first = false;
    appendQuoted(out, k);
    out.push(':');
    appendJson(out, v);
  }
  out.push('}');
}

// The platform writer's compact form, without a text per value.
void appendJson(Buffer& out, const platform::Json& value) {
  if (const auto* s = value.asString()) {
    appendQuoted(out, *s);
  } else if (const auto* n = value.number()) {
    if (const auto* i = std::get_if<int64_t>(&n->exact)) {
      appendInteger(out, *i);
    } else if (const auto* u = std::get_if<uint64_t>(&n->exact)) {
      appendInteger(out, *u);
    } else {
      out.append(value.dump());  // a fraction: the platform's own formatting
    }
  } else if (const auto* a = value.asArray()) {
    appendArray(out, *a);
  } else if (const auto* o = value.asObject()) {
    appendObject(out, *o);
  } else if (const auto* b = value.asBool()) {
    out.append(*b ? std::string_view("true") : std::string_view("false"));
  } else {
    out.append(std::string_view("null"));
  }
}

}  // namespace

void KwdJsonObjectWriter::Buffer::grow(size_t more) {
  size_t capacity = capacity_ * 2;
  while (capacity - size_ < more) capacity *= 2;
  auto bigger = std::make_unique<char[]>(capacity);
  std::memcpy(bigger.get(), data_, size_);
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = capacity;
}

void KwdJsonObjectWriter::text(KwdJsonKey key, std::string_view value) {
  const size_t begin = open(key.index);
  appendQuoted(values_, value);
  put(key.index, begin);
}

void KwdJsonObjectWriter::signedNumber(KwdJsonKey key, int64_t value) {
  const size_t begin = open(key.index);
  appendInteger(values_, value);
  put(key.index, begin);
}

void KwdJsonObjectWriter::unsignedNumber(KwdJsonKey key, uint64_t value) {
  const size_t begin = open(key.index);
  appendInteger(values_, value);
  put(key.index, begin);
}

void KwdJsonObjectWriter::value(KwdJsonKey key, const platform::Json& value) {
  const size_t begin = open(key.index);
  appendJson(values_, value);
  put(key.index, begin);
}

void KwdJsonObjectWriter::value(KwdJsonKey key, const platform::Json::Array& array) {
  const size_t begin = open(key.index);
  appendArray(values_, array);
  put(key.index, begin);
}

void KwdJsonObjectWriter::value(KwdJsonKey key, const platform::Json::Object& object) {
  const size_t begin = open(key.index);
  appendObject(values_, object);
  put(key.index, begin);
}

void KwdJsonObjectWriter::object(KwdJsonKey key, const KwdJsonObjectWriter& inner) {
  const size_t begin = open(key.index);
  inner.writeText(values_.extend(inner.textSize()));
  put(key.index, begin);
}

template <typename Each>
void KwdJsonObjectWriter::forEachMember(Each&& each) const {
  for (size_t word = 0; word < used_.size(); ++word) {
    for (uint64_t bits = used_[word]; bits != 0; bits &= bits - 1) {
      const size_t key = word * 64 + static_cast<size_t>(std::countr_zero(bits));
      each(key, spans_[key]);
    }
  }
}

void KwdJsonObjectWriter::members(const KwdJsonObjectWriter& other) {
  // All of other's rendered bytes in one copy; its members keep their order there, so those it
  // put in key order stay end to end here.
  const auto base = static_cast<uint32_t>(values_.size());
  values_.append(other.values_.data(), other.values_.size());
  other.forEachMember([&](size_t key, const Span& span) { place(key, {base + span.begin, base + span.end}); });
}

size_t KwdJsonObjectWriter::textSize() const {
  // The braces; the first member's comma is the opening one.
  return bytes_ == 0 ? 2 : bytes_ + 1;
}

void KwdJsonObjectWriter::writeText(char* p) const {
  if (bytes_ == 0) {
    p[0] = '{';
    p[1] = '}';
    return;
  }
  char* const start = p;
  // Members that lie end to end in key order go in one copy.
  Span run{0, 0};
  forEachMember([&](size_t, const Span& span) {
    if (span.begin != run.end) {
      std::memcpy(p, values_.data() + run.begin, run.end - run.begin);
      p += run.end - run.begin;
      run.begin = span.begin;
    }
    run.end = span.end;
  });
  std::memcpy(p, values_.data() + run.begin, run.end - run.begin);
  p += run.end - run.begin;
  *start = '{';  // in place of the first member's comma
  *p = '}';
}

void KwdJsonObjectWriter::appendTo(std::string& out) const {
  // Written in one piece: the size first, then the bytes.
  const size_t start = out.size();
  out.resize(start + textSize());
  writeText(out.data() + start);
}

std::string KwdJsonObjectWriter::str() const {
  std::string out;
  appendTo(out);
  return out;
}
