#pragma once
// One JSON object written straight to text: members are rendered as they are put and written out
// in key order (the byte order of the keys, the order the platform's writer gives an object), so
// an event's text comes out without a value tree per event. A later member of the same key
// replaces the earlier one, as an assignment into an object would.
//
// Keys are the code's own texts (string literals): they are kept by view.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.h"

// A member's key: a text of the code, with its first eight bytes read as a big-endian number
// (shorter keys padded with zero bytes), which orders keys of up to that length as their bytes do.
// Made at compile time from a string literal.
struct KwdJsonKey {
  consteval KwdJsonKey(const char* key) : text(key), rank(0) {
    for (size_t i = 0; i < 8; ++i) rank = (rank << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  }
  std::string_view text;
  uint64_t rank;
};

class KwdJsonObjectWriter {
 public:
  KwdJsonObjectWriter() { values_.reserve(256); }  // one allocation for an event's values
  void text(KwdJsonKey key, std::string_view value);
  void text(KwdJsonKey key, const std::string& value) { text(key, std::string_view(value)); }
  void text(KwdJsonKey key, const char* value) { text(key, std::string_view(value)); }
  void text(KwdJsonKey key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  template <std::integral T>
  void number(KwdJsonKey key, T value) {
    if constexpr (std::is_signed_v<T>) {
      signedNumber(key, static_cast<int64_t>(value));
    } else {
      unsignedNumber(key, static_cast<uint64_t>(value));
    }
  }
  // Any value, written by the platform's writer.
  void value(KwdJsonKey key, const platform::Json& value);
  void value(KwdJsonKey key, const platform::Json::Array& array);
  void value(KwdJsonKey key, const platform::Json::Object& object);
  void object(KwdJsonKey key, const KwdJsonObjectWriter& inner);

  void appendTo(std::string& out) const;
  std::string str() const;

 private:
  void signedNumber(KwdJsonKey key, int64_t value);
  void unsignedNumber(KwdJsonKey key, uint64_t value);
  // Opens a member: its rendered value goes to the end of values_.
  void begin(KwdJsonKey key);
  void end();

  struct Member {
    std::string_view key;
    uint64_t rank;
    uint32_t begin;
    uint32_t end;
  };
  static bool before(const Member& a, const Member& b);
  // No object of this client has more members than this (the keys are fixed in the code).
  static constexpr size_t kMaxMembers = 40;
  std::array<Member, kMaxMembers> members_;
  size_t count_ = 0;
  std::string values_;
};
