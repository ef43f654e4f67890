#include "analytics/KwdJsonWriter.h"

#include <charconv>
#include <cstring>
#include <cstdlib>

namespace {

// The bytes the platform's writer may escape: controls, quote, backslash, '/' (after '<') and the
// lead byte of U+2028/U+2029. Text without any of them is written as it stands.
constexpr std::array<bool, 256> kMayEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['/'] = t[0xE2] = true;
  return t;
}();

void appendQuoted(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (kMayEscape[c]) {
      out += platform::jsonQuote(text);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

bool KwdJsonObjectWriter::before(const Member& a, const Member& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  // Equal first eight bytes (a zero byte pads a shorter key): only longer keys need more.
  return (a.key.size() > 8 || b.key.size() > 8) && a.key < b.key;
}

void KwdJsonObjectWriter::begin(KwdJsonKey key) {
  if (count_ == kMaxMembers) std::abort();  // a fault of the code: the member lists are fixed
  members_[count_] = {key.text, key.rank, static_cast<uint32_t>(values_.size()), 0};
}

void KwdJsonObjectWriter::end() { members_[count_++].end = static_cast<uint32_t>(values_.size()); }

void KwdJsonObjectWriter::text(KwdJsonKey key, std::string_view value) {
  begin(key);
  appendQuoted(values_, value);
  end();
}

void KwdJsonObjectWriter::signedNumber(KwdJsonKey key, int64_t value) {
  begin(key);
  char buffer[24];
  values_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  end();
}

void KwdJsonObjectWriter::unsignedNumber(KwdJsonKey key, uint64_t value) {
  begin(key);
  char buffer[24];
  values_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  end();
}

void KwdJsonObjectWriter::value(KwdJsonKey key, const platform::Json& value) {
  begin(key);
  values_ += value.dump();
  end();
}

void KwdJsonObjectWriter::value(KwdJsonKey key, const platform::Json::Array& array) {
  begin(key);
  values_ += '[';
  for (size_t i = 0; i < array.size(); ++i) {
    if (i != 0) values_ += ',';
    values_ += array[i].dump();
  }
  values_ += ']';
  end();
}

void KwdJsonObjectWriter::value(KwdJsonKey key, const platform::Json::Object& object) {
  begin(key);
  values_ += '{';
  bool first = true;
  for (const auto& [k, v] : object) {
    if (!first) values_ += ',';
    first = false;
    appendQuoted(values_, k);
    values_ += ':';
    values_ += v.dump();
  }
  values_ += '}';
  end();
}

void KwdJsonObjectWriter::object(KwdJsonKey key, const KwdJsonObjectWriter& inner) {
  begin(key);
  inner.appendTo(values_);
  end();
}

void KwdJsonObjectWriter::appendTo(std::string& out) const {
  // Stable insertion sort of a few dozen entries at most: equal keys keep their order, so the
  // last one put is the one written.
  std::array<uint8_t, kMaxMembers> order;
  for (size_t i = 0; i < count_; ++i) {
    size_t j = i;
    while (j > 0 && before(members_[i], members_[order[j - 1]])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = static_cast<uint8_t>(i);
  }
  // Written in one piece: the size first, then the bytes.
  bool keep[kMaxMembers];
  size_t size = 2;
  for (size_t i = 0; i < count_; ++i) {
    const Member& m = members_[order[i]];
    keep[i] = i + 1 == count_ || before(m, members_[order[i + 1]]);  // else replaced by a later one
    if (keep[i]) size += m.key.size() + 4 + (m.end - m.begin);  // "key": and a comma
  }
  const size_t start = out.size();
  out.resize(start + size);
  char* p = out.data() + start;
  *p++ = '{';
  bool first = true;
  for (size_t i = 0; i < count_; ++i) {
    if (!keep[i]) continue;
    const Member& m = members_[order[i]];
    if (!first) *p++ = ',';
    first = false;
    *p++ = '"';
    std::memcpy(p, m.key.data(), m.key.size());  // the code's own keys need no escape
    p += m.key.size();
    *p++ = '"';
    *p++ = ':';
    std::memcpy(p, values_.data() + m.begin, m.end - m.begin);
    p += m.end - m.begin;
  }
  *p++ = '}';
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string KwdJsonObjectWriter::str() const {
  std::string out;
  out.reserve(values_.size() + count_ * 8 + 2);
  appendTo(out);
  return out;
}
