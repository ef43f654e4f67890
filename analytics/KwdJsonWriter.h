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

class KwdJsonObjectWriter {
 public:
  KwdJsonObjectWriter() { values_.reserve(256); }  // one allocation for an event's values
  void text(std::string_view key, std::string_view value);
  void text(std::string_view key, const std::string& value) { text(key, std::string_view(value)); }
  void text(std::string_view key, const char* value) { text(key, std::string_view(value)); }
  void text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  template <std::integral T>
  void number(std::string_view key, T value) {
    if constexpr (std::is_signed_v<T>) {
      signedNumber(key, static_cast<int64_t>(value));
    } else {
      unsignedNumber(key, static_cast<uint64_t>(value));
    }
  }
  // Any value, written by the platform's writer.
  void value(std::string_view key, const platform::Json& value);
  void value(std::string_view key, const platform::Json::Array& array);
  void value(std::string_view key, const platform::Json::Object& object);
  void object(std::string_view key, const KwdJsonObjectWriter& inner);

  void appendTo(std::string& out) const;
  std::string str() const;

 private:
  void signedNumber(std::string_view key, int64_t value);
  void unsignedNumber(std::string_view key, uint64_t value);
  // Opens a member: its rendered value goes to the end of values_.
  void begin(std::string_view key);
  void end();

  struct Member {
    std::string_view key;
    uint64_t rank;  // the first eight bytes of the key, big-endian: orders keys up to that length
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
